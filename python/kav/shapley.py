"""Exact Shapley values of a KAV model's predictions.

The Shapley value phi_j(x) of feature j at row x splits the prediction f(x) minus a base
value E_D[f] among the features: coalition S of features is worth v(S) = E_z[f(x_S, z_rest)],
the expected prediction when the features in S take x's values and the others come from a
background distribution D. Every stage part of a KAV model is a product of one factor per
feature, and the Shapley values of such a product are known in closed form, so the values are
computed exactly (no sampling) in O(p^2) per row, stage part and background row for p
features, rather than the 2^p predictions of a model-agnostic explainer.

Two background distributions D are offered, named by ``mode``:

``"joint"``
    The background rows as they are: z is one of the rows, each row kept whole. These are
    the interventional Shapley values with these rows as background, as the ``shap`` package's
    explainers compute them from a background data set. The base value is the mean prediction
    over the rows. The cost grows with the number of rows (100 rows are a common choice).
``"marginal"``
    The product of the features' marginal distributions over the background rows: every
    feature of z drawn independently from its own column. Only each stage part's mean factor
    per feature enters, so the cost does not depend on the number of rows and the whole
    training set can serve as background. The base value is the expected prediction under the
    product distribution (the sum over the stage parts of the products of their per-feature
    mean factors), which is not the mean prediction over the rows unless the features are
    independent in them.

Either way ``values.sum(axis=1) == model.predict(X) - expected_value`` up to rounding (1e-9
relative), features on which no stage splits get 0, and the values of a model are the sums of
those of its stages. `shap_interaction_values` splits every value further into pairs, with
the convention of the ``shap`` package: half the Shapley interaction index on (i, j) and on
(j, i), and the rest of phi_i on (i, i).

`explanation` wraps the values into a ``shap.Explanation`` for the plots of the ``shap``
package (an optional dependency: ``pip install shap``, imported only there). The
estimator offers the same as methods, with the training rows as default background
(`kav.KAVRegressor.shap_values`).
"""
from __future__ import annotations

from collections.abc import Sequence
from typing import TYPE_CHECKING, Any, Literal, Optional

import numpy as np
import numpy.typing as npt

from kav import _explain
from kav._kavcore import KAV
from kav._model_bytes import model_to_bytes
from kav._optional import missing_dependency

if TYPE_CHECKING:
    import shap  # type: ignore[import-untyped]

__all__ = ["MODES", "Mode", "shap_values", "shap_interaction_values", "expected_value",
           "explanation"]

FloatArray = npt.NDArray[np.float64]
Mode = Literal["marginal", "joint"]
MODES: tuple[Mode, ...] = ("marginal", "joint")


def shap_values(model: KAV, X: Any, background: Any, *, mode: Mode = "joint") -> FloatArray:
    """The Shapley values (n_rows, n_features) of the predictions of every row of X.

    ``background`` is a 2-D array of rows with the model's features, ``mode`` the background
    distribution they stand for: ``"joint"`` (the rows as they are) or ``"marginal"`` (the
    product of their columns' distributions); see the module's documentation. Rows add up to
    ``model.predict(X) - expected_value(model, background, mode=mode)``.
    """
    return Background.of(model, background, mode).values(X)


def shap_interaction_values(model: KAV, X: Any, background: Any, *,
                            mode: Mode = "joint") -> FloatArray:
    """The Shapley interaction values (n_rows, n_features, n_features) of every row of X.

    Entry (r, i, j), i != j, is half the Shapley interaction index of features i and j, and
    (r, i, i) the rest of feature i's Shapley value: every matrix is symmetric and its rows
    add up to the Shapley values. Exact, in O(p^3) per row, stage part and background row.
    """
    return Background.of(model, background, mode).values(X, interactions=True)


def expected_value(model: KAV, background: Any, *, mode: Mode = "joint") -> float:
    """The base value E_D[f] of the Shapley values with this background and mode."""
    return Background.of(model, background, mode).expected_value


def explanation(model: KAV, X: Any, background: Any, *, mode: Mode = "joint",
                feature_names: Optional[Sequence[str]] = None) -> shap.Explanation:
    """The Shapley values of the rows of X as a ``shap.Explanation`` (needs ``shap``).

    ``shap.plots.waterfall(explanation(...)[0])`` and ``shap.plots.beeswarm(...)`` draw them.
    Feature names default to the columns of a data frame X.
    """
    return Background.of(model, background, mode).explanation(X, feature_names)


class Background:
    """A background distribution resolved for one model: what its Shapley values need.

    A joint background keeps its rows; a marginal one only each stage part's mean factor per
    feature, a (2 * n_stages, n_features) array (small, and what the estimator keeps from its
    training rows).
    """

    def __init__(self, model_bytes: bytes, mode: Mode, data: FloatArray,
                 expected_value: float) -> None:
        """`data` is the background rows for "joint" and the factor means for "marginal";
        `model_bytes` the model in its file encoding."""
        self.model_bytes = model_bytes
        self.mode = mode
        self.data = data
        self.expected_value = expected_value

    @classmethod
    def of(cls, model: KAV, background: Any, mode: Mode) -> Background:
        """The background of these rows (a 2-D array) in this mode."""
        if not isinstance(model, KAV):
            raise TypeError(f"model must be a kav.KAV, got {type(model).__name__}")
        mode = _checked_mode(mode)
        rows = _matrix(background, "background")
        model_bytes = model_to_bytes(model)
        if mode == "marginal":
            means: FloatArray = _explain.factor_means(model_bytes, rows)
            return cls(model_bytes, mode, means,
                       _explain.marginal_expected_value(model_bytes, means))
        return cls(model_bytes, mode, rows, _explain.joint_expected_value(model_bytes, rows))

    @classmethod
    def of_training_rows(cls, model: KAV, rows: FloatArray,
                         sample_weight: Optional[FloatArray]) -> Background:
        """The marginal background of a fit's training rows, each counting by its weight
        in the fit (`sample_weight`, or alike when None)."""
        model_bytes = model_to_bytes(model)
        return cls.of_factor_means(model_bytes,
                                   _explain.factor_means(model_bytes, rows, sample_weight))

    @classmethod
    def of_factor_means(cls, model_bytes: bytes, means: FloatArray) -> Background:
        """The marginal background given by its factor means (those of a fit's training rows
        as `TrainingRun.training_rows_summary` gives them, say)."""
        return cls(model_bytes, "marginal", means,
                   _explain.marginal_expected_value(model_bytes, means))

    @classmethod
    def resolve(cls, model: KAV, background: Any, mode: Optional[Mode],
                default: Optional[Background]) -> Background:
        """The background an explainer with a default background uses: rows given, theirs in
        `mode` ("joint" when None); no rows, the default, a marginal background, which
        `mode` None or "marginal" accept (a training set's, see `training_background`)."""
        if background is not None:
            return cls.of(model, background, "joint" if mode is None else mode)
        mode = _checked_mode("marginal" if mode is None else mode)
        if mode != "marginal":
            raise ValueError(
                "mode='joint' needs background rows; without them the marginals of the "
                "training rows serve (mode='marginal')")
        if default is None:
            raise ValueError(
                "background rows are needed: only a KAVRegressor fitted by this version of "
                "kav keeps a background of its training rows")
        return default

    def values(self, X: Any, interactions: bool = False) -> FloatArray:
        """The Shapley values of the rows of X (or their interaction values)."""
        x = _matrix(X, "X")
        explain = _explain.marginal_values if self.mode == "marginal" else _explain.joint_values
        result: FloatArray = explain(self.model_bytes, x, self.data, interactions)
        return result

    def explanation(self, X: Any,
                    feature_names: Optional[Sequence[str]] = None) -> shap.Explanation:
        """The Shapley values of the rows of X as a ``shap.Explanation``."""
        try:
            import shap  # optional: only this method needs it
        except ModuleNotFoundError as error:
            if (error.name or "").partition(".")[0] != "shap":
                raise
            raise missing_dependency("A shap.Explanation", "shap") from error

        if feature_names is None and hasattr(X, "columns"):
            feature_names = [str(name) for name in X.columns]
        x = _matrix(X, "X")
        return shap.Explanation(
            values=self.values(x), base_values=np.full(len(x), self.expected_value), data=x,
            feature_names=None if feature_names is None else list(feature_names))


def training_background(estimator: Any) -> Optional[Background]:
    """The marginal background of a fitted KAVRegressor's training rows (kept as
    ``marginal_factor_means_`` and ``expected_value_``), or None for anything without one."""
    means = getattr(estimator, "marginal_factor_means_", None)
    if means is None:
        return None
    return Background(model_to_bytes(estimator.model_), "marginal", means,
                      estimator.expected_value_)


def _checked_mode(mode: Any) -> Mode:
    if mode not in MODES:
        raise ValueError(f"mode must be one of {', '.join(map(repr, MODES))}, got {mode!r}")
    checked: Mode = mode
    return checked


def _matrix(data: Any, name: str) -> FloatArray:
    """`data` as a 2-D float64 array; ValueError naming it otherwise."""
    try:
        array = np.asarray(data, dtype=np.float64)
    except (TypeError, ValueError) as error:
        raise ValueError(f"{name} must be a 2-D array of numbers: {error}") from None
    if array.ndim != 2:
        raise ValueError(f"{name} must be a 2-D array, got {array.ndim} dimension(s)")
    return array
