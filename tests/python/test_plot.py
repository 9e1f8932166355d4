"""kav.plot: the plotted numbers are the model's, the labels carry the feature names."""

import os
import sqlite3
import subprocess
import sys

import numpy as np
import pytest

matplotlib = pytest.importorskip("matplotlib", reason="kav.plot needs matplotlib")
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

from kav import KAV  # noqa: E402
from kav import plot as kp  # noqa: E402

NAMES = ["alpha", "beta", "gamma"]


def data(n=200, seed=3):
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(n, 3))
    y = 3 * np.sin(3 * x[:, 0]) + 2 * x[:, 1] * x[:, 2] + 0.1 * rng.normal(size=n)
    return x, y


FIT = dict(n_trees=2, n_iter=6, verbosity=0, seed=5)


@pytest.fixture(scope="module")
def fitted():
    x, y = data()
    model, result = KAV.fit(x, y, 3, **FIT)
    return model, result, x, y


class Estimator:
    """Stands in for a fitted KAVRegressor: the plots only read these three attributes."""

    def __init__(self, model, result):
        self.model_ = model
        self.fit_result_ = result
        self.feature_names_in_ = np.array(NAMES, dtype=object)


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


def tick_labels(axis):
    return [t.get_text() for t in axis.get_ticklabels()]


def line(ax, gid):
    [found] = [ln for ln in ax.get_lines() if ln.get_gid() == gid]
    return found.get_xdata(), found.get_ydata()


def brute_force_pd(model, x, j, values):
    """The textbook partial dependence: the mean prediction with feature j set to v."""
    out = []
    for v in values:
        xv = x.copy()
        xv[:, j] = v
        out.append(model.predict(xv).mean())
    return np.array(out)


def test_importing_kav_does_not_import_matplotlib():
    code = ("import sys, kav, kav.report; "
            "assert 'matplotlib' not in sys.modules, 'matplotlib was imported'")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    subprocess.run([sys.executable, "-c", code], check=True, env=env)


@pytest.mark.parametrize("kind", ["combined", "aggregated", "per_stage"])
def test_feature_importance_shows_the_model_numbers(fitted, kind):
    model, result, x, _ = fitted
    ax = kp.feature_importance(Estimator(model, result), x, kind=kind, gamma=0.5)
    backbone, tilt, _ = model.compute_aggregated_feature_importance(x)
    if kind == "per_stage":
        per_b, per_t = model.compute_per_stage_feature_importance(x)
        np.testing.assert_array_equal(ax.images[0].get_array(), per_b + 0.5 * per_t)
        assert tick_labels(ax.xaxis) == NAMES
        assert tick_labels(ax.yaxis) == ["0", "1", "2"]
        return
    bars = [p.get_width() for p in ax.patches]
    expected = ([backbone + 0.5 * tilt] if kind == "combined" else [backbone, tilt])
    np.testing.assert_allclose(bars, np.concatenate(expected), rtol=1e-12)
    assert tick_labels(ax.yaxis) == NAMES


def test_feature_importance_sorted_and_names(fitted):
    model, _, x, _ = fitted
    ax = kp.feature_importance(model, x, sort=True, feature_names=["a", "b", "c"])
    combined, _, _ = model.compute_combined_feature_importance(x)
    order = np.argsort(-combined, kind="stable")
    assert tick_labels(ax.yaxis) == [["a", "b", "c"][j] for j in order]
    assert [p.get_width() for p in ax.patches] == list(combined[order])
    # Without names: x0, x1, ... ; a given Axes is drawn on and returned.
    fig, given = plt.subplots()
    assert kp.feature_importance(model, x, ax=given) is given
    assert tick_labels(given.yaxis) == ["x0", "x1", "x2"]


def test_partial_dependence_line_is_the_mean_prediction(fitted):
    model, _, x, _ = fitted
    ax = kp.partial_dependence(Estimator(model, None), x, 0, grid_resolution=20, parts=True)
    grid, pd = line(ax, "pd")
    np.testing.assert_allclose(pd, brute_force_pd(model, x, 0, grid), rtol=1e-9, atol=1e-9)
    # The grid holds every split of the feature inside the data range, so the steps are exact.
    splits = {s for st in model.stage_predictors for s in st.combined_grid_tensor.splits[0]
              if x[:, 0].min() <= s <= x[:, 0].max()}
    assert splits <= set(grid)
    _, plus = line(ax, "positive")
    _, minus = line(ax, "negative")
    np.testing.assert_allclose(plus + minus, pd, rtol=1e-9, atol=1e-9)
    assert ax.get_xlabel() == "alpha" and "alpha" in ax.get_title()


@pytest.mark.parametrize("centered", [False, True])
def test_ice_curves(fitted, centered):
    model, _, x, _ = fitted
    ax = kp.partial_dependence(model, x, [2], ice=True, n_ice=7, centered=centered,
                               random_state=1, grid_resolution=15)
    ice = [ln for ln in ax.get_lines() if ln.get_gid() == "ice"]
    assert len(ice) == 7
    grid, pd = line(ax, "pd")
    rows = np.sort(np.random.default_rng(1).choice(len(x), size=7, replace=False))
    for row, curve in zip(rows, ice):
        xv = np.repeat(x[row:row + 1], len(grid), axis=0)
        xv[:, 2] = grid
        expected = model.predict(xv)
        if centered:
            expected = expected - expected[0]
        np.testing.assert_allclose(curve.get_ydata(), expected, rtol=1e-9, atol=1e-9)
    if centered:
        assert pd[0] == 0.0 and ax.get_ylabel() == "centred partial dependence"


def test_partial_dependence_of_two_features(fitted):
    model, _, x, _ = fitted
    ax = kp.partial_dependence(Estimator(model, None), x, (0, 1), grid_resolution=8)
    contour = ax.collections[0]
    grid0 = np.unique(np.concatenate([np.linspace(x[:, 0].min(), x[:, 0].max(), 8)] + [
        [s for s in st.combined_grid_tensor.splits[0]
         if x[:, 0].min() <= s <= x[:, 0].max()] for st in model.stage_predictors]))
    grid1 = np.unique(np.concatenate([np.linspace(x[:, 1].min(), x[:, 1].max(), 8)] + [
        [s for s in st.combined_grid_tensor.splits[1]
         if x[:, 1].min() <= s <= x[:, 1].max()] for st in model.stage_predictors]))
    surface = []
    for a in grid0:
        xv = x.copy()
        xv[:, 0] = a
        surface.append(brute_force_pd(model, xv, 1, grid1))
    assert contour.zmin == pytest.approx(np.min(surface), rel=1e-9)
    assert contour.zmax == pytest.approx(np.max(surface), rel=1e-9)
    assert (ax.get_xlabel(), ax.get_ylabel()) == ("alpha", "beta")


@pytest.mark.parametrize("call, error, message", [
    (lambda m, x: kp.partial_dependence(m, x, [0, 1, 2]), ValueError, "one or two features"),
    (lambda m, x: kp.partial_dependence(m, x, 3), ValueError, "out of range"),
    (lambda m, x: kp.partial_dependence(m, x, (1, 1)), ValueError, "must differ"),
    (lambda m, x: kp.partial_dependence(m, x, (0, 1), ice=True), ValueError, "single feature"),
    (lambda m, x: kp.partial_dependence(m, x[:0], 0), ValueError, "at least one row"),
    (lambda m, x: kp.feature_importance(m, x, kind="bars"), ValueError, "kind must be one of"),
    (lambda m, x: kp.feature_importance(m, x, feature_names=["a"]), ValueError,
     "feature_names has 1 entries but the model has 3"),
    (lambda m, x: kp.feature_importance(object(), x), TypeError,
     "expected a KAV model, a fitted kav estimator or a fitted Pipeline whose last step is "
     "one, got object"),
    (lambda m, x: kp.shape(m, 0, stage=3), ValueError, "stage 3 out of range"),
    (lambda m, x: kp.training_curve(m, x, np.zeros(5)), ValueError, "x has 200 rows"),
    (lambda m, x: kp.training_curve(m, x[:, :2], np.zeros(200)), ValueError,
     "x has 2 columns but the model has 3 features"),
])
def test_argument_errors(fitted, call, error, message):
    model, _, x, _ = fitted
    with pytest.raises(error, match=message):
        call(model, x)


def test_features_by_column_name(fitted):
    pd = pytest.importorskip("pandas")
    model, _, x, _ = fitted
    estimator = Estimator(model, None)
    frame = pd.DataFrame(x, columns=NAMES)

    def pd_line(ax):
        return [list(values) for values in line(ax, "pd")]

    by_index = pd_line(kp.partial_dependence(model, x, 1))
    assert pd_line(kp.partial_dependence(estimator, x, "beta")) == by_index
    assert pd_line(kp.partial_dependence(model, frame, "beta")) == by_index
    assert pd_line(kp.partial_dependence(model, x, "b", feature_names=["a", "b", "c"])) == by_index
    pair = kp.partial_dependence(estimator, x, ("gamma", 0))
    assert (pair.get_xlabel(), pair.get_ylabel()) == ("gamma", "alpha")
    grid = model.stage_predictors[1].combined_grid_tensor
    drawn = [kp.shape(estimator, "gamma", stage=1), kp.shape(grid, "z", feature_names="xyz"),
             kp.shape(model, 2, stage=1)]
    edges = [ax.patches[0].get_data().edges.tolist() for ax in drawn]
    assert edges[0] == edges[1] == edges[2]
    assert drawn[0].get_xlabel() == "gamma" and drawn[1].get_xlabel() == "z"


@pytest.mark.parametrize("call, message", [
    (lambda m, x: kp.partial_dependence(m, x, "alpha"), "'alpha' is a name, but the columns "
                                                        "have none"),
    (lambda m, x: kp.shape(m, "alpha"), "'alpha' is a name"),
    (lambda m, x: kp.partial_dependence(Estimator(m, None), x, "delta"),
     r"unknown feature name 'delta'; known: \['alpha', 'beta', 'gamma'\]"),
])
def test_feature_name_errors(fitted, call, message):
    model, _, x, _ = fitted
    with pytest.raises(ValueError, match=message):
        call(model, x)


def test_shape_draws_both_parts_over_the_splits(fitted):
    model, _, _, _ = fitted
    stage = model.stage_predictors[1]
    grid = stage.combined_grid_tensor
    j = max(range(3), key=lambda f: len(grid.splits[f]))
    splits = np.asarray(grid.splits[j])
    assert splits.size >= 2
    b, t = np.asarray(grid.backbone_values[j]), np.asarray(grid.tilt_values[j])
    for obj in (stage, grid, Estimator(model, None)):
        ax = kp.shape(obj, j, stage=1)
        plus, minus = (p.get_data() for p in ax.patches[:2])
        np.testing.assert_array_equal(plus.edges[1:-1], splits)
        np.testing.assert_allclose(plus.values, b * np.exp(t), rtol=1e-15)
        np.testing.assert_allclose(minus.values, b * np.exp(-t), rtol=1e-15)
        plt.close("all")
    assert ax.get_xlabel() == NAMES[j]
    # A narrower range keeps only the intervals it meets, starting with the one holding lo.
    lo, hi = splits[0], (splits[0] + splits[1]) / 2
    ax = kp.shape(grid, j, x_range=(lo, hi))
    plus = ax.patches[0].get_data()
    assert list(plus.edges) == [lo, hi] and list(plus.values) == [b[1] * np.exp(t[1])]
    # A feature without splits is one constant interval.
    flat = next((f for f in range(3) if not grid.splits[f]), None)
    if flat is not None:
        assert len(kp.shape(grid, flat).patches[0].get_data().values) == 1


def test_training_history_replays_every_epoch(fitted):
    model, result, x, y = fitted
    history = kp.training_history(model, x, y)
    assert history.errors[-1] == pytest.approx(result.err, rel=1e-9)
    # The first k stages of a fit are the stages of a fit with k epochs, and that fit's
    # error is the error training had after epoch k - 1.
    for k in (1, 2):
        _, shorter = KAV.fit(x, y, k, **FIT)
        assert history.errors[k - 1] == pytest.approx(shorter.err, rel=1e-9)
    final_plus = [s.scaling_plus for s in model.stage_predictors]
    final_minus = [s.scaling_minus for s in model.stage_predictors]
    # A stage fitted in single-tensor mode has a negative part of about 1e-10, whose weight
    # is rounding noise in either solve; hence the absolute tolerance.
    np.testing.assert_allclose(history.scaling_plus[-1], final_plus, rtol=1e-6, atol=1e-6)
    np.testing.assert_allclose(history.scaling_minus[-1], final_minus, rtol=1e-6, atol=1e-6)
    assert np.isnan(history.scaling_plus[0, 1:]).all()


def test_training_curve_and_stage_weights_plots(fitted, tmp_path):
    model, result, x, y = fitted
    estimator = Estimator(model, result)
    history = kp.training_history(model, x, y)
    ax = kp.training_curve(estimator, x, y)
    epochs, errors = line(ax, "error")
    assert list(epochs) == [0, 1, 2]
    np.testing.assert_array_equal(errors, history.errors)
    assert list(line(ax, "fit_result")[1]) == [result.err]
    ax = kp.stage_weights(model, x, y)
    for k in range(3):
        epochs, plus = line(ax, f"plus{k}")
        assert list(epochs) == list(range(k, 3))
        np.testing.assert_array_equal(plus, history.scaling_plus[k:, k])
        np.testing.assert_array_equal(line(ax, f"minus{k}")[1], history.scaling_minus[k:, k])
    # The weights a recorded run reports for every re-weighting are the replayed ones.
    db = str(tmp_path / "run.db")
    KAV.fit(x, y, 3, visualdb=db, **FIT)
    with sqlite3.connect(db) as connection:
        recorded = connection.execute(
            "SELECT optimization_epoch, epoch, scaling FROM epoch_scalings").fetchall()
    assert len(recorded) == 6
    for e, k, scaling in recorded:
        assert history.scaling_plus[e, k] == pytest.approx(scaling, rel=1e-6)


def test_model_without_stages(fitted):
    _, _, x, y = fitted
    empty, result = KAV.fit(x, y, 0, verbosity=0)
    ax = kp.training_curve(empty, x, y, fit_result=result)
    assert len(line(ax, "error")[1]) == 0
    with pytest.raises(ValueError, match="out of range"):
        kp.shape(empty, 0)


def test_contributions_draw_the_exact_shapley_values(fitted):
    from kav import shapley

    model, result, x, _ = fitted
    estimator = Estimator(model, result)
    row = x[7]
    ax = kp.contributions(estimator, row, background=x[:40], max_display=2)
    values = shapley.shap_values(model, row[None, :], x[:40])[0]
    base = shapley.expected_value(model, x[:40])
    bars = [p for p in ax.patches if p.get_gid() == "contribution"]
    # Bottom-up: the largest value on top, the two smaller ones lumped at the bottom.
    order = np.argsort(-np.abs(values))
    widths = [bar.get_width() for bar in bars]
    np.testing.assert_allclose(widths, [values[order[1:]].sum(), values[order[0]]], atol=1e-12)
    assert bars[0].get_x() == base
    assert bars[-1].get_x() + bars[-1].get_width() == pytest.approx(model.predict(x[7:8])[0])
    assert tick_labels(ax.yaxis) == ["2 other features", f"{NAMES[order[0]]} = {row[order[0]]:.4g}"]

    ax = kp.contributions_summary(estimator, x[:30], background=x, mode="marginal")
    values = shapley.shap_values(model, x[:30], x, mode="marginal")
    order = np.argsort(-np.abs(values).mean(axis=0))
    assert tick_labels(ax.yaxis) == [NAMES[j] for j in order[::-1]]
    for j in range(3):
        [points] = [c for c in ax.collections if c.get_gid() == f"feature{j}"]
        np.testing.assert_array_equal(points.get_offsets()[:, 0], values[:, j])
    pd = pytest.importorskip("pandas")
    series = pd.Series(row, index=["u", "v", "w"])
    ax = kp.contributions(model, series, background=x[:40])
    assert sorted(label.split(" = ")[0] for label in tick_labels(ax.yaxis)) == ["u", "v", "w"]
    # A model keeps no training rows: it needs a background.
    with pytest.raises(ValueError, match="background rows are needed"):
        kp.contributions(model, row)
    with pytest.raises(ValueError, match="x_row must be one row"):
        kp.contributions(model, x[:2], background=x)


# ---- a model fitted on data with missing values --------------------------------------------

@pytest.fixture(scope="module")
def fitted_missing():
    """A model fitted (binned) on data whose features 0 and 2 miss a share of their values."""
    from kav._model_bytes import model_from_bytes
    from kav._training import TrainingRun

    x, y = data(300, seed=4)
    x[::4, 0] = np.nan
    x[1::3, 2] = np.nan
    y = np.where(np.isnan(x[:, 0]), y + 2.0, y)  # the missing group has its own level
    run = TrainingRun(x, y, 3, max_bins=32, **FIT)
    run.run()
    model_bytes, err, _, _ = run.finish()
    return model_from_bytes(model_bytes), err, x, y


def missing_intervals(model):
    from kav import _explain
    from kav._model_bytes import model_to_bytes

    return _explain.missing_intervals(model_to_bytes(model))


def test_missing_intervals_are_where_the_model_sends_nan(fitted, fitted_missing):
    assert missing_intervals(fitted[0]) is None
    model, _, x, _ = fitted_missing
    intervals = missing_intervals(model)
    assert len(intervals) == len(model.stage_predictors)
    for stage, missing in zip(model.stage_predictors, intervals):
        grid = stage.combined_grid_tensor
        for j in range(3):
            # A value inside the interval predicts what NaN predicts.
            k = missing[j]
            lo, hi = grid.intervals[j][k]
            inside = lo if np.isfinite(lo) else (hi - 1.0 if np.isfinite(hi) else 0.0)
            rows = x[:6].copy()
            rows[:, j] = np.nan
            filled = rows.copy()
            filled[:, j] = inside
            np.testing.assert_array_equal(stage.predict(rows), stage.predict(filled))


def test_partial_dependence_marks_the_missing_group(fitted, fitted_missing):
    model, _, x, _ = fitted_missing
    ax = kp.partial_dependence(model, x, 0, grid_resolution=10, ice=True, n_ice=4, parts=True)
    grid, pd = line(ax, "pd")
    assert not np.isnan(grid).any() and grid[-1] <= np.nanmax(x[:, 0])
    at, [missing_pd] = line(ax, "pd_missing")
    assert at[0] > grid[-1]
    assert missing_pd == pytest.approx(brute_force_pd(model, x, 0, [np.nan])[0], rel=1e-9)
    _, [plus] = line(ax, "positive_missing")
    _, [minus] = line(ax, "negative_missing")
    assert plus + minus == pytest.approx(missing_pd, rel=1e-9)
    ice = [ln for ln in ax.get_lines() if ln.get_gid() == "ice_missing"]
    rows = np.sort(np.random.default_rng(0).choice(len(x), size=4, replace=False))
    nan_rows = x[rows].copy()
    nan_rows[:, 0] = np.nan
    np.testing.assert_allclose([ln.get_ydata()[0] for ln in ice], model.predict(nan_rows),
                               rtol=1e-9)
    assert "missing (NaN)" in [t.get_text() for t in ax.get_legend().get_texts()]
    # A model fitted without missing values has no missing group.
    ax = kp.partial_dependence(fitted[0], fitted[2], 0)
    assert not [ln for ln in ax.get_lines() if "missing" in str(ln.get_gid())]
    assert ax.get_legend() is None


def test_shape_marks_the_factors_of_the_missing_interval(fitted_missing):
    model, _, _, _ = fitted_missing
    grid = model.stage_predictors[1].combined_grid_tensor
    k = missing_intervals(model)[1][0]
    b, t = grid.backbone_values[0][k], grid.tilt_values[0][k]
    ax = kp.shape(model, 0, stage=1)
    at, [plus] = line(ax, "plus_missing")
    _, [minus] = line(ax, "minus_missing")
    assert (plus, minus) == (b * np.exp(t), b * np.exp(-t))
    assert ax.get_xlim()[0] < at[0] < ax.get_xlim()[1]
    assert any(f"interval {k}" in text.get_text() for text in ax.get_legend().get_texts())


def test_training_history_sends_nan_where_the_model_does(fitted_missing):
    model, err, x, y = fitted_missing
    assert kp.training_history(model, x, y).errors[-1] == pytest.approx(err, rel=1e-9)


def test_contributions_of_missing_values(fitted_missing):
    model, _, x, _ = fitted_missing
    row = x[0]  # feature 0 missing
    assert np.isnan(row[0])
    ax = kp.contributions(model, row, background=x[:40])
    assert any(label.startswith("x0 = missing") for label in tick_labels(ax.yaxis))
    ax = kp.contributions_summary(model, x[:30], background=x[:40])
    [points] = [c for c in ax.collections if c.get_gid() == "feature0"]
    colors = points.get_facecolors()
    missing = np.isnan(x[:30, 0])
    assert np.all(colors[missing] == (0.6, 0.6, 0.6, 1.0))
    assert np.all(colors[~missing, 3] == 1.0) and not np.all(colors[~missing, :3] == 0.6)
