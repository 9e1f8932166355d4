"""Plots of a fitted KAV model, drawn with matplotlib.

Every function takes a `KAV` model, a fitted kav estimator (anything with a `model_` attribute
holding a `KAV`, or a `KAVClassifier`) or a fitted scikit-learn `Pipeline` whose last step is
one, draws onto the
given matplotlib `Axes` or onto a new one, and returns that `Axes`. A pipeline's data (and
background rows) go through its earlier steps first. A feature is a column index or, where the
columns have names, a column name: those of `feature_names`, else those a pipeline's earlier
steps give their output (`get_feature_names_out`, without a ColumnTransformer's prefix where the
names stay distinct: "remainder__carat" is "carat"), else the estimator's `feature_names_in_`,
else the columns of the data frame given as data. The numbers come from the model's own methods (feature
importances, partial dependence, ICE curves, exact Shapley values) or straight from its grid
tensors; nothing is estimated.

A model fitted on data with missing values sends a missing value (NaN) of every feature to one
interval of each grid: the plots of a feature's partial dependence and factors show that
missing group as a marker right of the feature's values (with its legend entry), and NaN in
the data is taken as the model takes it.

A feature an estimator fitted as categories (``categorical_features``) is drawn by category:
its partial dependence and its factors as a bar per category, by name, and one for the missing
group, where missing values and categories not seen in fit go; data frames given as data are
read by the categories of fit, and a contribution names the row's category.

A `KAVClassifier` is drawn as the model of one raw score, in log-odds: `class_label` names the
class (needed with more than two classes; a binary classifier's one raw score is the log-odds
of ``classes_[1]``). The replays of the least-squares re-weighting (`training_history`,
`training_curve`, `stage_weights`) are for regression.

matplotlib is an optional dependency (`pip install matplotlib`) and only this module imports
it: `import kav` stays free of it.
"""

from __future__ import annotations

import operator

from dataclasses import dataclass
from typing import Optional, Sequence, Union

import numpy as np

from kav._optional import missing_dependency

try:
    from matplotlib.axes import Axes
except ImportError as error:  # pragma: no cover - depends on the environment
    raise missing_dependency("kav.plot", "matplotlib") from error

from kav._kavcore import KAV, GridTensor, StagePredictor  # noqa: E402
from kav._pipeline import Step, final_step  # noqa: E402

__all__ = [
    "contributions",
    "contributions_summary",
    "feature_importance",
    "partial_dependence",
    "shape",
    "training_curve",
    "stage_weights",
    "training_history",
    "TrainingHistory",
]

IMPORTANCE_KINDS = ("combined", "aggregated", "per_stage")
_MISSING_COLOR = (0.6, 0.6, 0.6, 1.0)  # a missing feature value among coloured values


# ---- inputs ------------------------------------------------------------------------------------

def _model(obj, class_label=None) -> KAV:
    """The KAV model of a KAV object, of a fitted estimator that keeps it in `model_`, or of
    the raw score of class `class_label` of a fitted KAVClassifier."""
    class_model = getattr(obj, "_class_model", None)
    if class_model is not None:
        model: KAV = class_model(class_label)
        return model
    if class_label is not None:
        raise ValueError(f"class_label is for a KAVClassifier, not a {type(obj).__name__}")
    model = getattr(obj, "model_", obj)
    if not isinstance(model, KAV):
        raise TypeError(
            "expected a KAV model, a fitted kav estimator or a fitted Pipeline whose last step "
            f"is one, got {type(obj).__name__}")
    return model


def _final(obj, feature_names) -> tuple[Step, Optional[Sequence[str]]]:
    """(the model `obj` stands for, the column names to show): a fitted Pipeline is read as
    its last step, rows going through the earlier steps and the columns named by them, unless
    `feature_names` names them."""
    step = final_step(obj)
    return step, feature_names if feature_names is not None else step.names


def _rows(step: Step, data):
    """`data` as the model reads it: through a pipeline's earlier steps, and with a categorical
    column's categories as the codes the estimator fitted them by."""
    rows = step.rows(data)
    encoding = getattr(step.model, "_category_encoding", None)
    return rows if encoding is None else encoding().encode(rows)


def _categorical_column(obj, feature: int):
    """What a fitted estimator learnt of a categorical feature (its categories and their
    codes), or None for a numeric feature or a bare model."""
    encoding = getattr(obj, "_category_encoding", None)
    return None if encoding is None else encoding().columns.get(feature)


def _matrix(x, name: str) -> np.ndarray:
    """x as rows of floats; every plot draws from at least one row (averages over none would
    draw NaN)."""
    array = np.ascontiguousarray(x, dtype=np.float64)
    if array.ndim != 2:
        raise ValueError(f"{name} must be a 2-D array, got {array.ndim} dimension(s)")
    if array.shape[0] == 0:
        raise ValueError(f"{name} must contain at least one row")
    return array


def _vector(y, name: str) -> np.ndarray:
    array = np.ascontiguousarray(y, dtype=np.float64)
    if array.ndim != 1:
        raise ValueError(f"{name} must be a 1-D array, got {array.ndim} dimension(s)")
    return array


def _column_names(obj, n_features: int, feature_names, data=None) -> Optional[list]:
    """Explicit names first, then the estimator's `feature_names_in_`, then the columns of a
    data frame; None when the columns have no names."""
    names = feature_names
    if names is None:
        names = getattr(obj, "feature_names_in_", None)
    if names is None and data is not None and hasattr(data, "columns"):
        names = list(data.columns)
    if names is None:
        return None
    names = [str(name) for name in names]
    if len(names) != n_features:
        raise ValueError(
            f"feature_names has {len(names)} entries but the model has {n_features} features")
    return names


def _feature_names(obj, n_features: int, feature_names, data=None) -> list:
    """The column names (see `_column_names`), or x0, x1, ... for columns without names."""
    names = _column_names(obj, n_features, feature_names, data)
    return names if names is not None else [f"x{j}" for j in range(n_features)]


def _n_features(model: KAV) -> Optional[int]:
    stages = model.stage_predictors
    return len(stages[0].combined_grid_tensor.splits) if stages else None


def _missing_intervals(model: KAV) -> Optional[list]:
    """Per stage, the interval of its combined grid that a NaN of each feature goes to; None
    for a model fitted on data without missing values."""
    from kav import _explain  # the compiled explainer reads the model's file encoding
    from kav._model_bytes import model_to_bytes

    intervals: Optional[list] = _explain.missing_intervals(model_to_bytes(model))
    return intervals


def _missing_position(lo: float, hi: float) -> float:
    """Where a feature's missing group is drawn: a little right of the values [lo, hi]."""
    return hi + 0.08 * ((hi - lo) or 1.0)


def _axes(ax: Optional[Axes]) -> Axes:
    if ax is not None:
        return ax
    import matplotlib.pyplot as plt

    _, ax = plt.subplots()
    return ax


# ---- feature importance ------------------------------------------------------------------------

def feature_importance(obj, data_x, kind: str = "combined", *, gamma: Optional[float] = None,
                       feature_names: Optional[Sequence[str]] = None, sort: bool = False,
                       class_label=None, ax: Optional[Axes] = None) -> Axes:
    """Feature importances of the model on `data_x`.

    kind "combined": one bar per feature, backbone + gamma * tilt importance
    (`compute_combined_feature_importance`); "aggregated": a backbone and a tilt bar per
    feature (`compute_aggregated_feature_importance`); "per_stage": a heat map with one row per
    stage and one column per feature of backbone + gamma * tilt importance of that stage
    (`compute_per_stage_feature_importance`). `sort` orders the bars by decreasing importance.
    """
    if kind not in IMPORTANCE_KINDS:
        raise ValueError(f"kind must be one of {', '.join(map(repr, IMPORTANCE_KINDS))}, "
                         f"got {kind!r}")
    step, feature_names = _final(obj, feature_names)
    obj, data_x = step.model, _rows(step, data_x)
    model = _model(obj, class_label)
    x = _matrix(data_x, "data_x")
    names = _feature_names(obj, x.shape[1], feature_names, data_x)
    g = 1.0 if gamma is None else float(gamma)
    ax = _axes(ax)

    if kind == "per_stage":
        backbone, tilt = model.compute_per_stage_feature_importance(x)
        heat = backbone + g * tilt
        image = ax.imshow(heat, aspect="auto", cmap="viridis", interpolation="nearest")
        ax.set_xticks(range(len(names)), names, rotation=45, ha="right")
        ax.set_yticks(range(heat.shape[0]), [str(e) for e in range(heat.shape[0])])
        ax.set_xlabel("feature")
        ax.set_ylabel("stage (epoch)")
        ax.set_title("Feature importance per stage")
        ax.figure.colorbar(image, ax=ax, label=f"backbone + {g:g} × tilt importance")
        return ax

    if kind == "combined":
        combined, _, _ = model.compute_combined_feature_importance(x, gamma)
        series = [(combined, f"backbone + {g:g} × tilt", "C0")]
        order_by = combined
    else:
        backbone, tilt, _ = model.compute_aggregated_feature_importance(x)
        series = [(backbone, "backbone", "C0"), (tilt, "tilt", "C1")]
        order_by = backbone + tilt
    order = np.argsort(-order_by, kind="stable") if sort else np.arange(len(names))
    height = 0.8 / len(series)
    for k, (values, label, color) in enumerate(series):
        offset = (k - (len(series) - 1) / 2) * height
        ax.barh(np.arange(len(order)) + offset, values[order], height=height, label=label,
                color=color)
    ax.set_yticks(range(len(order)), [names[j] for j in order])
    ax.invert_yaxis()  # first feature at the top
    ax.set_xlabel("importance")
    ax.set_title("Aggregated feature importance" if kind == "aggregated"
                 else "Combined feature importance")
    ax.legend(loc="lower right")
    return ax


# ---- partial dependence and ICE ----------------------------------------------------------------

def _evaluation_grid(model: KAV, column: np.ndarray, feature: int, resolution: int) -> np.ndarray:
    """Evenly spaced values over the data range plus every split value of the feature inside it.

    The model is piecewise constant in each feature and changes only at split values, so with
    the splits on the grid a step drawing ("steps-post": a value holds up to the next grid
    point, and a split value belongs to the interval on its right) shows the function exactly.
    """
    finite = column[np.isfinite(column)]
    if finite.size == 0:
        raise ValueError(f"feature {feature} has no finite value in data_x")
    lo, hi = float(finite.min()), float(finite.max())
    if lo == hi:
        # A single value (one row, or a constant column) spans no range to draw: widen it as
        # the shape of a grid without splits is drawn, half a unit to each side.
        lo, hi = lo - 0.5, hi + 0.5
    points = [np.linspace(lo, hi, max(int(resolution), 2))]
    for stage in model.stage_predictors:
        splits = np.asarray(stage.combined_grid_tensor.splits[feature])
        points.append(splits[(splits >= lo) & (splits <= hi)])
    return np.unique(np.concatenate(points))


def _feature_index(feature, n_features: int, names: Optional[list]) -> int:
    """The column of a feature given as an index or, when the columns have names, by name."""
    if isinstance(feature, str):
        if names is None:
            raise ValueError(
                f"feature {feature!r} is a name, but the columns have none; use a column "
                "index, pass feature_names, or fit the estimator on a data frame")
        if feature not in names:
            raise ValueError(f"unknown feature name {feature!r}; known: {names}")
        return names.index(feature)
    # 1.7 or True is no column index: int() would quietly make either the column 1.
    if isinstance(feature, (bool, np.bool_)):
        raise TypeError(f"a feature is a column index or name, not {feature!r}")
    try:
        index = operator.index(feature)
    except TypeError:
        raise TypeError(f"a feature is a column index or name, not {feature!r}") from None
    if not 0 <= index < n_features:
        raise ValueError(f"feature {feature} out of range for {n_features} features")
    return index


def partial_dependence(obj, data_x, features: Union[int, str, Sequence[Union[int, str]]], *,
                       grid_resolution: int = 100, ice: bool = False, n_ice: int = 50,
                       centered: bool = False, parts: bool = False,
                       random_state: Optional[int] = 0,
                       feature_names: Optional[Sequence[str]] = None,
                       class_label=None, ax: Optional[Axes] = None) -> Axes:
    """Partial dependence of the model on one feature (a line) or on two (a filled contour),
    each a column index or name.

    The values come from `compute_partial_dependence_function`, averaged over the rows of
    `data_x`. The grid holds `grid_resolution` evenly spaced values over the data range and
    every split value of the model inside it. For one feature:

    - `ice` overlays the ICE curves (`compute_ice_curves`) of `n_ice` rows of `data_x` drawn
      without replacement (seeded by `random_state`);
    - `centered` subtracts from every curve its value at the smallest grid point;
    - `parts` adds the summed positive and negative parts of the stages, which add up to the
      partial dependence.
    """
    step, feature_names = _final(obj, feature_names)
    obj, data_x = step.model, _rows(step, data_x)
    model = _model(obj, class_label)
    x = _matrix(data_x, "data_x")
    columns = _column_names(obj, x.shape[1], feature_names, data_x)
    names = _feature_names(obj, x.shape[1], feature_names, data_x)
    chosen = [features] if np.ndim(features) == 0 else list(features)
    if len(chosen) not in (1, 2):
        raise ValueError(f"features must name one or two features, got {len(chosen)}")
    chosen = [_feature_index(f, x.shape[1], columns) for f in chosen]
    if len(chosen) == 2 and chosen[0] == chosen[1]:
        raise ValueError("the two features must differ")
    if len(chosen) == 2 and (ice or parts):
        raise ValueError("ice and parts apply to the partial dependence of a single feature")
    categorical = [_categorical_column(obj, f) for f in chosen]
    if len(chosen) == 2 and any(column is not None for column in categorical):
        raise ValueError("the partial dependence on two features is drawn for numeric "
                         "features: draw a categorical feature's alone")
    ax = _axes(ax)
    if len(chosen) == 2:
        return _partial_dependence_2d(model, x, chosen, grid_resolution, centered, names, ax)

    j = chosen[0]
    if categorical[0] is not None:
        return _category_dependence(model, x, j, categorical[0], names[j], ice, n_ice, centered,
                                    parts, random_state, ax)
    grid = _evaluation_grid(model, x[:, j], j, grid_resolution)
    # The missing group is evaluated as one more value, NaN, after the grid.
    missing = _missing_intervals(model) is not None
    values = np.append(grid, np.nan) if missing else grid
    _, pd = model.compute_partial_dependence_function([j], values[:, None], x)
    total = pd.sum(axis=1)
    plus, minus = pd[:, 0::2].sum(axis=1), pd[:, 1::2].sum(axis=1)
    shift = total[0] if centered else 0.0
    n = len(grid)
    at_missing = _missing_position(grid[0], grid[-1])

    def draw(series, label, gid, **style):
        ax.plot(grid, series[:n], drawstyle="steps-post", label=label, gid=gid, **style)
        if missing:
            ax.plot([at_missing], series[n:], linestyle="none", marker="D",
                    color=style["color"], label="_nolegend_", gid=f"{gid}_missing")

    if ice:
        rows = _ice_rows(x, n_ice, random_state)
        count = len(rows)
        curves = model.compute_ice_curves(x[rows], j, values, x).sum(axis=2)
        if centered:
            curves = curves - curves[:, :1]
        for k, curve in enumerate(curves):
            draw(curve, f"ICE ({count} rows)" if k == 0 else "_nolegend_", "ice",
                 color="0.6", linewidth=0.6, alpha=0.5)
    if parts:
        draw(plus - (plus[0] if centered else 0.0), "positive parts", "positive",
             color="C2", linestyle="--")
        draw(minus - (minus[0] if centered else 0.0), "negative parts", "negative",
             color="C3", linestyle="--")
    draw(total - shift, "partial dependence", "pd", color="C0", linewidth=2)
    if missing:
        # One legend entry for the missing group's markers.
        ax.plot([], [], linestyle="none", marker="D", color="C0", label="missing (NaN)",
                gid="missing_legend")
    ax.set_xlabel(names[j])
    ax.set_ylabel("centred partial dependence" if centered else "partial dependence")
    ax.set_title(f"Partial dependence on {names[j]}")
    if ice or parts or missing:
        ax.legend()
    return ax


def _ice_rows(x: np.ndarray, n_ice: int, random_state) -> np.ndarray:
    """The rows of `x` whose ICE curves are drawn: `n_ice` of them drawn without replacement,
    in order."""
    rng = np.random.default_rng(random_state)
    count = min(int(n_ice), x.shape[0])
    return np.sort(rng.choice(x.shape[0], size=count, replace=False))


def _category_dependence(model, x, j, column, name, ice, n_ice, centered, parts, random_state,
                         ax):
    """A categorical feature's partial dependence: a bar per category, by name, and one for
    the missing group, where missing values and categories not seen in fit go."""
    labels = column.labels() + ["missing or unseen"]
    values = np.append(np.arange(column.n_codes, dtype=np.float64), np.nan)
    _, pd = model.compute_partial_dependence_function([j], values[:, None], x)

    def shifted(series):
        return series - series[0] if centered else series

    bars = [(shifted(pd.sum(axis=1)), "partial dependence", "pd", "C0")]
    if parts:
        bars += [(shifted(pd[:, 0::2].sum(axis=1)), "positive parts", "positive", "C2"),
                 (shifted(pd[:, 1::2].sum(axis=1)), "negative parts", "negative", "C3")]
    at = np.arange(len(values))
    width = 0.8 / len(bars)
    for k, (heights, label, gid, color) in enumerate(bars):
        ax.bar(at + (k - (len(bars) - 1) / 2) * width, heights, width=width, label=label,
               gid=gid, color=color)
    if ice:
        rows = _ice_rows(x, n_ice, random_state)
        curves = model.compute_ice_curves(x[rows], j, values, x).sum(axis=2)
        for k, curve in enumerate(curves):
            ax.plot(at, shifted(curve), linestyle="none", marker="_", markersize=12,
                    color="0.4", alpha=0.5, gid="ice",
                    label=f"ICE ({len(rows)} rows)" if k == 0 else "_nolegend_")
    _category_ticks(ax, labels)
    ax.set_xlabel(name)
    ax.set_ylabel("centred partial dependence" if centered else "partial dependence")
    ax.set_title(f"Partial dependence on {name}")
    if ice or parts:
        ax.legend()
    return ax


def _category_ticks(ax, labels: list) -> None:
    """Categories by name under their bars, slanted when there are many."""
    many = len(labels) > 6
    ax.set_xticks(range(len(labels)), labels, rotation=45 if many else 0,
                  ha="right" if many else "center")


def _partial_dependence_2d(model, x, chosen, resolution, centered, names, ax):
    i, j = chosen
    grid_i = _evaluation_grid(model, x[:, i], i, resolution)
    grid_j = _evaluation_grid(model, x[:, j], j, resolution)
    mesh_i, mesh_j = np.meshgrid(grid_i, grid_j)
    fixed = np.column_stack([mesh_i.ravel(), mesh_j.ravel()])
    _, pd = model.compute_partial_dependence_function([i, j], fixed, x)
    surface = pd.sum(axis=1).reshape(mesh_i.shape)
    if centered:
        surface = surface - surface[0, 0]
    contours = ax.contourf(mesh_i, mesh_j, surface, levels=20, cmap="viridis")
    ax.figure.colorbar(contours, ax=ax,
                       label="centred partial dependence" if centered else "partial dependence")
    ax.set_xlabel(names[i])
    ax.set_ylabel(names[j])
    ax.set_title(f"Partial dependence on {names[i]} and {names[j]}")
    return ax


# ---- shape of a grid tensor --------------------------------------------------------------------

def _grid_tensor(obj, stage: int, class_label=None) -> tuple:
    """(grid tensor, description, its missing-value intervals or None) for a GridTensor, a
    StagePredictor or a stage of a model; only a model tells where its grids send NaN."""
    if isinstance(obj, GridTensor):
        return obj, "grid tensor", None
    if isinstance(obj, StagePredictor):
        return obj.combined_grid_tensor, "stage", None
    model = _model(obj, class_label)
    stages = model.stage_predictors
    if not -len(stages) <= stage < len(stages):
        raise ValueError(f"stage {stage} out of range for a model with {len(stages)} stage(s)")
    missing = _missing_intervals(model)
    return (stages[stage].combined_grid_tensor, f"stage {stage % len(stages)}",
            None if missing is None else missing[stage])


def shape(obj, feature: Union[int, str], *, stage: int = 0, x_range: Optional[tuple] = None,
          feature_names: Optional[Sequence[str]] = None, class_label=None,
          ax: Optional[Axes] = None) -> Axes:
    """The component of one feature (a column index or name) of a grid tensor: the step
    functions b·e^t and b·e^−t over the feature's split values.

    `obj` is a `GridTensor`, a `StagePredictor` (its combined grid tensor) or a model (the
    combined grid tensor of stage `stage`). The grid predicts λ+ · Π b·e^t − λ− · Π b·e^−t
    over the features, so the two curves are this feature's factors of the positive and of
    the negative part. The outer intervals reach to infinity; they are drawn over `x_range`,
    by default a tenth of the split span beyond the outermost splits. For a model fitted on
    data with missing values, the factors of the interval that takes a missing value are
    marked right of the range.
    """
    step, feature_names = _final(obj, feature_names)
    obj = step.model
    grid, what, missing = _grid_tensor(obj, stage, class_label)
    n_features = len(grid.splits)
    j = _feature_index(feature, n_features, _column_names(obj, n_features, feature_names))
    names = _feature_names(obj, n_features, feature_names)
    splits = np.asarray(grid.splits[j], dtype=np.float64)
    backbone = np.asarray(grid.backbone_values[j], dtype=np.float64)
    tilt = np.asarray(grid.tilt_values[j], dtype=np.float64)[: len(backbone)]
    column = _categorical_column(obj, j)
    if column is not None:
        order = _category_orders(_model(obj, class_label))[stage][j]
        return _category_shape(grid, what, backbone, tilt, splits, order, missing[j], column,
                               names[j], _axes(ax))
    if x_range is None:
        if splits.size:
            margin = 0.1 * (splits[-1] - splits[0]) or 0.5
            x_range = (splits[0] - margin, splits[-1] + margin)
        else:
            x_range = (0.0, 1.0)
    lo, hi = map(float, x_range)
    if not (np.isfinite(lo) and np.isfinite(hi) and lo < hi):
        raise ValueError(f"x_range must be two finite numbers, the first below the second, "
                         f"got {tuple(x_range)!r}")
    inside = splits[(splits > lo) & (splits < hi)]
    # Intervals wholly outside the drawn range are dropped; the value at lo is that of the
    # interval holding lo (a split value belongs to the interval on its right).
    first = int(np.searchsorted(splits, lo, side="right"))
    edges = np.concatenate([[lo], inside, [hi]])
    values = slice(first, first + len(inside) + 1)
    ax = _axes(ax)
    ax.stairs(backbone[values] * np.exp(tilt[values]), edges, baseline=None, color="C0",
              linewidth=2, label="b·e^t (positive part)")
    ax.stairs(backbone[values] * np.exp(-tilt[values]), edges, baseline=None, color="C3",
              linewidth=2, linestyle="--", label="b·e^−t (negative part)")
    for value in inside:
        ax.axvline(value, color="0.85", linewidth=0.8, zorder=0)
    right = hi
    if missing is not None:
        k = missing[j]
        right = _missing_position(lo, hi)
        ax.plot([right], [backbone[k] * np.exp(tilt[k])], linestyle="none", marker="D",
                color="C0", gid="plus_missing",
                label=f"missing (NaN): interval {k}, b·e^t")
        ax.plot([right], [backbone[k] * np.exp(-tilt[k])], linestyle="none", marker="D",
                color="C3", gid="minus_missing", label="missing (NaN): b·e^−t")
        right = _missing_position(lo, right)
    ax.set_xlim(lo, right)
    ax.set_xlabel(names[j])
    ax.set_ylabel("factor")
    ax.set_title(f"Shape of {names[j]} ({what})")
    ax.legend(title=f"λ+ = {grid.lambda_plus:.4g}, λ− = {grid.lambda_minus:.4g}")
    return ax


def _category_orders(model: KAV) -> list:
    """Per stage, the order of every categorical feature's categories that its combined grid
    cuts (category codes; empty for a numeric feature)."""
    from kav import _explain  # the compiled explainer reads the model's file encoding
    from kav._model_bytes import model_to_bytes

    orders = _explain.category_orders(model_to_bytes(model))
    if orders is None:
        raise ValueError("the model has no categorical features")
    return orders


def _category_shape(grid, what, backbone, tilt, splits, order, missing, column, name, ax):
    """A categorical feature's factors: a pair of bars (b·e^t and b·e^−t) per category, by
    name, from the interval its position in the stage's order falls into, and one for the
    missing group, where missing values and categories not seen in fit go."""
    position = {code: place for place, code in enumerate(order)}
    intervals = [int(np.searchsorted(splits, position[code], side="right"))
                 if code in position else missing for code in range(column.n_codes)]
    intervals.append(missing)
    labels = column.labels() + ["missing or unseen"]
    at = np.arange(len(labels))
    k = np.asarray(intervals)
    ax.bar(at - 0.2, backbone[k] * np.exp(tilt[k]), width=0.4, color="C0", gid="plus",
           label="b·e^t (positive part)")
    ax.bar(at + 0.2, backbone[k] * np.exp(-tilt[k]), width=0.4, color="C3", gid="minus",
           label="b·e^−t (negative part)")
    _category_ticks(ax, labels)
    ax.set_xlabel(name)
    ax.set_ylabel("factor")
    ax.set_title(f"Shape of {name} ({what})")
    ax.legend(title=f"λ+ = {grid.lambda_plus:.4g}, λ− = {grid.lambda_minus:.4g}")
    return ax


# ---- training curve and stage weights ----------------------------------------------------------

@dataclass(frozen=True)
class TrainingHistory:
    """The course of training, replayed from the fitted stages and the training data.

    errors[e] is the mean squared training residual after epoch e; scaling_plus[e, k] and
    scaling_minus[e, k] are the weights stage k had after the re-weighting of epoch e (NaN for
    k > e). The last row holds the model's final weights.
    """

    errors: np.ndarray
    scaling_plus: np.ndarray
    scaling_minus: np.ndarray


def _unscaled_parts(grid: GridTensor, x: np.ndarray, missing: Optional[list]) -> tuple:
    """f+ and f− of a grid tensor on the rows of x, before the stage weights; a NaN of
    feature j goes to interval missing[j] (to interval 0 without missing-value intervals)."""
    plus = np.full(x.shape[0], grid.lambda_plus)
    minus = np.full(x.shape[0], grid.lambda_minus)
    for j, (splits, backbone, tilt) in enumerate(
            zip(grid.splits, grid.backbone_values, grid.tilt_values)):
        backbone, tilt = np.asarray(backbone), np.asarray(tilt)
        k = np.searchsorted(np.asarray(splits, dtype=np.float64), x[:, j], side="right")
        k = np.where(np.isnan(x[:, j]), 0 if missing is None else missing[j],
                     np.minimum(k, len(backbone) - 1))
        plus = plus * (backbone[k] * np.exp(tilt[k]))
        minus = minus * (backbone[k] * np.exp(-tilt[k]))
    return plus, minus


def training_history(obj, x, y) -> TrainingHistory:
    """Replay the stage re-weighting of training on the training data (x, y).

    Training fits each epoch's stage on the residual, then re-fits the weights of all stages
    so far by least squares against y, so the error after an epoch is not that of the first
    stages of the final model. The fitted stages do not change after their epoch, though, and
    neither do their unscaled parts f+ and −f− on the training rows: solving the same
    least-squares problems again (minimum-norm solution with the same singular-value cut-off)
    gives every epoch's weights and training error, up to rounding. The data must be the
    training data for this to mean anything; the last error then equals the fit result's.
    """
    step = final_step(obj)
    if hasattr(step.model, "_class_model"):
        raise TypeError(
            "training_history replays the least-squares re-weighting of a regression; a "
            "KAVClassifier's stage weights come from Newton iterations of the log-loss (its run "
            "database records them: visualdb=...)")
    model = _model(step.model)
    x, y = _matrix(_rows(step, x), "x"), _vector(y, "y")
    if x.shape[0] != y.shape[0]:
        raise ValueError(f"x has {x.shape[0]} rows but y has {y.shape[0]} entries")
    stages = model.stage_predictors
    n_features = _n_features(model)
    if n_features is not None and x.shape[1] != n_features:
        raise ValueError(f"x has {x.shape[1]} columns but the model has {n_features} features")
    epochs = len(stages)
    columns = np.zeros((x.shape[0], 2 * epochs))
    errors = np.full(epochs, np.nan)
    plus = np.full((epochs, epochs), np.nan)
    minus = np.full((epochs, epochs), np.nan)
    missing = _missing_intervals(model) if stages else None
    for e, stage in enumerate(stages):
        f_plus, f_minus = _unscaled_parts(stage.combined_grid_tensor, x,
                                          None if missing is None else missing[e])
        columns[:, 2 * e], columns[:, 2 * e + 1] = f_plus, -f_minus
        weights, *_ = np.linalg.lstsq(columns[:, : 2 * e + 2], y, rcond=None)
        residual = y - columns[:, : 2 * e + 2] @ weights
        errors[e] = np.mean(residual ** 2)
        plus[e, : e + 1], minus[e, : e + 1] = weights[0::2], weights[1::2]
    return TrainingHistory(errors, plus, minus)


def training_curve(obj, x, y, *, fit_result=None, ax: Optional[Axes] = None) -> Axes:
    """Training error (mean squared residual) after every epoch, replayed by
    `training_history` from the model and its training data (x, y).

    The fit result (`fit_result`, by default the estimator's `fit_result_`) knows only the
    final error; it is marked at the last epoch and coincides with the curve's end.
    """
    history = training_history(obj, x, y)
    if fit_result is None:
        fit_result = getattr(final_step(obj).model, "fit_result_", None)
    ax = _axes(ax)
    epochs = np.arange(len(history.errors))
    ax.plot(epochs, history.errors, marker="o", color="C0", label="training error", gid="error")
    if fit_result is not None and len(epochs):
        ax.plot([epochs[-1]], [fit_result.err], linestyle="none", marker="x", markersize=10,
                color="C3", label="fit result", gid="fit_result")
    ax.set_xlabel("epoch")
    ax.set_ylabel("mean squared error")
    ax.set_title("Training curve")
    ax.xaxis.get_major_locator().set_params(integer=True)
    ax.legend()
    return ax


def stage_weights(obj, x, y, *, ax: Optional[Axes] = None) -> Axes:
    """The weights of every stage after each epoch's least-squares re-weighting, replayed by
    `training_history` from the model and its training data (x, y): one colour per stage,
    `scaling_plus` solid and `scaling_minus` dashed."""
    history = training_history(obj, x, y)
    ax = _axes(ax)
    epochs = np.arange(len(history.errors))
    for k in epochs:
        color = f"C{k % 10}"
        ax.plot(epochs[k:], history.scaling_plus[k:, k], marker="o", markersize=3, color=color,
                label=f"stage {k}", gid=f"plus{k}")
        ax.plot(epochs[k:], history.scaling_minus[k:, k], marker="o", markersize=3,
                color=color, linestyle="--", gid=f"minus{k}")
    ax.set_xlabel("epoch (re-weighting)")
    ax.set_ylabel("weight (solid: scaling_plus, dashed: scaling_minus)")
    ax.set_title("Stage weights per epoch")
    ax.xaxis.get_major_locator().set_params(integer=True)
    if len(epochs):
        ax.legend(fontsize="small", ncol=2)
    return ax


# ---- Shapley values ----------------------------------------------------------------------------

def _explained(obj, x: np.ndarray, background, mode, class_label=None):
    """(Shapley values of the rows of x, base value), with the background of `obj`: the given
    rows, or for a fitted estimator its training rows' marginals (see kav.shapley); of the raw
    score of class `class_label` for a KAVClassifier."""
    from kav import shapley  # loads the compiled explainer only for these plots

    class_background = getattr(obj, "_class_background", None)
    if class_background is not None:
        explainer = class_background(class_label, background, mode)
    else:
        explainer = shapley.Background.resolve(_model(obj, class_label), background, mode,
                                               shapley.training_background(obj))
    return explainer.values(x), explainer.expected_value


def _display_order(importance: np.ndarray, max_display: int) -> tuple:
    """(features shown, one per row, most important first; features lumped into the last
    row): with more than `max_display` features, the least important share one row."""
    if max_display < 1:
        raise ValueError(f"max_display must be at least 1, got {max_display}")
    order = np.argsort(-importance, kind="stable")
    if len(order) <= max_display:
        return order, order[:0]
    return order[: max_display - 1], order[max_display - 1:]


def _value_text(value: float) -> str:
    return f"{value:.4g}"


def _feature_value_text(value: float, column=None) -> str:
    """A feature's value in a row; a categorical feature's (`column`) by its category."""
    if np.isnan(value):
        return "missing" if column is None else "missing or unseen"
    return _value_text(value) if column is None else column.labels()[int(value)]


def contributions(obj, x_row, *, background=None, mode=None,
                  feature_names: Optional[Sequence[str]] = None, max_display: int = 10,
                  class_label=None, ax: Optional[Axes] = None) -> Axes:
    """A waterfall of the exact Shapley values of one row's prediction.

    From the base value E[f] (bottom) every feature's Shapley value moves the running sum,
    red up and blue down, to the row's prediction f(x) (top); the largest contributions are
    nearest the top, and with more than `max_display` features the smallest ones share one
    bar. Each bar is labelled with the feature's name and value in the row (`x_row` may be a
    one-row data frame or a pandas Series, whose labels name the features). The background is
    that of `kav.shapley`: `background` rows (``mode="joint"`` by default, or
    ``"marginal"``), or for a fitted KAVRegressor without them its training rows' marginals.
    """
    step, feature_names = _final(obj, feature_names)
    categories = getattr(step.model, "_category_encoding", None)
    if step.transform is not None or categories is not None:
        if hasattr(x_row, "to_frame") and not hasattr(x_row, "columns"):
            # A pandas Series: the pipeline's steps and the categories' codes take frames.
            x_row = x_row.to_frame().T
        x_row = _rows(step, x_row)
    obj, background = step.model, None if background is None else _rows(step, background)
    row = np.asarray(x_row, dtype=np.float64)
    if row.ndim == 2 and row.shape[0] == 1:
        row = row[0]
    if row.ndim != 1:
        raise ValueError(f"x_row must be one row (a 1-D array), got shape {row.shape}")
    values, base = _explained(obj, row[np.newaxis, :], background, mode, class_label)
    phi = values[0]
    if feature_names is None and hasattr(x_row, "index") and not hasattr(x_row, "columns"):
        feature_names = [str(name) for name in x_row.index]  # a pandas Series
    names = _feature_names(obj, len(row), feature_names, x_row)
    shown, rest = _display_order(np.abs(phi), max_display)
    bars = [(phi[j], f"{names[j]} = {_feature_value_text(row[j], _categorical_column(obj, j))}")
            for j in shown]
    if len(rest):
        bars.append((phi[rest].sum(), f"{len(rest)} other features"))
    ax = _axes(ax)
    # Bottom-up: the smallest contribution starts at the base value.
    start = base
    for position, (value, _) in enumerate(reversed(bars)):
        color = "#ff0051" if value >= 0 else "#008bfb"
        ax.barh(position, value, left=start, height=0.7, color=color, gid="contribution")
        sign = "+" if value >= 0 else "−"
        ax.annotate(f"{sign}{_value_text(abs(value))}", (max(start, start + value), position),
                    xytext=(3, 0), textcoords="offset points", va="center", fontsize="small")
        start += value
    prediction = start
    top = ax.get_xaxis_transform()  # x in data, y in axes units
    for value, text, gid, align in ((base, "E[f(X)]", "base_value", "right"),
                                    (prediction, "f(x)", "prediction", "left")):
        if prediction < base:
            align = "left" if align == "right" else "right"
        ax.axvline(value, color="0.4", linestyle="--", linewidth=0.8, gid=gid)
        ax.text(value, 1.01, f"{text} = {_value_text(value)}", transform=top, ha=align,
                va="bottom", fontsize="small")
    ax.set_yticks(range(len(bars)), [label for _, label in reversed(bars)])
    ax.set_xlabel("prediction")
    ax.set_title("Contributions to one prediction (exact Shapley values)", pad=18)
    ax.use_sticky_edges = False  # room for the labels beyond the outermost bars
    ax.margins(x=0.12)
    return ax


def _swarm_offsets(values: np.ndarray, width: float = 0.4, bins: int = 60) -> np.ndarray:
    """Vertical offsets that spread points with similar values, as in a beeswarm: within each
    of `bins` value bins the points alternate above and below the row, the fullest bin
    spanning ±width."""
    if values.size == 0:
        return values
    lo, hi = float(values.min()), float(values.max())
    span = hi - lo or 1.0
    bin_of = np.minimum(((values - lo) / span * bins).astype(int), bins - 1)
    offsets = np.zeros(values.size)
    fullest = np.bincount(bin_of).max()
    for b in np.unique(bin_of):
        members = np.flatnonzero(bin_of == b)
        ranks = np.arange(members.size)
        # 0, +1, -1, +2, -2, ...
        offsets[members] = np.where(ranks % 2, 1, -1) * ((ranks + 1) // 2)
    return offsets * (width / max(1, fullest // 2))


def contributions_summary(obj, data_x, *, background=None, mode=None,
                          feature_names: Optional[Sequence[str]] = None, max_display: int = 10,
                          class_label=None, ax: Optional[Axes] = None) -> Axes:
    """The exact Shapley values of every row of `data_x`, one row of points per feature.

    Each point is one row of `data_x`: placed at the feature's Shapley value there, coloured
    by the feature's value (blue low, red high, by the feature's 5th and 95th percentiles;
    grey where the value is missing).
    Features are ordered by their mean absolute Shapley value, largest at the top; with more
    than `max_display` features the others share the last row (their summed values, in grey).
    The background is chosen as for `contributions`.
    """
    import matplotlib.pyplot as plt

    step, feature_names = _final(obj, feature_names)
    obj, data_x = step.model, _rows(step, data_x)
    background = None if background is None else _rows(step, background)
    x = _matrix(data_x, "data_x")
    values, _ = _explained(obj, x, background, mode, class_label)
    names = _feature_names(obj, x.shape[1], feature_names, data_x)
    shown, rest = _display_order(np.abs(values).mean(axis=0), max_display)
    ax = _axes(ax)
    colormap = plt.get_cmap("coolwarm")
    rows = len(shown) + (1 if len(rest) else 0)
    for k, j in enumerate(shown):
        y = rows - 1 - k
        column = x[:, j]
        present = ~np.isnan(column)
        shade = np.full(len(column), 0.5)
        if present.any():
            lo, hi = np.percentile(column[present], [5, 95])
            if hi <= lo:
                lo, hi = np.min(column[present]), np.max(column[present])
            if hi > lo:
                shade[present] = np.clip((column[present] - lo) / (hi - lo), 0, 1)
        colors = colormap(shade)
        colors[~present] = _MISSING_COLOR
        ax.scatter(values[:, j], y + _swarm_offsets(values[:, j]), c=colors, s=8,
                   linewidths=0, gid=f"feature{j}")
    labels = [names[j] for j in shown]
    if len(rest):
        summed = values[:, rest].sum(axis=1)
        ax.scatter(summed, _swarm_offsets(summed), color="0.6", s=8, linewidths=0, gid="rest")
        labels.append(f"{len(rest)} other features")
    ax.axvline(0.0, color="0.5", linewidth=0.8)
    ax.set_yticks(range(rows), labels[::-1])
    ax.set_ylim(-0.6, rows - 0.4)
    ax.set_xlabel("Shapley value (contribution to the prediction)")
    ax.set_title("Contributions per feature (exact Shapley values)")
    scale = plt.cm.ScalarMappable(cmap=colormap)
    bar = ax.figure.colorbar(scale, ax=ax, ticks=[0, 1], aspect=40, pad=0.02)
    bar.set_ticklabels(["low", "high"])
    bar.set_label("feature value (grey: missing)" if np.isnan(x).any() else "feature value")
    return ax
