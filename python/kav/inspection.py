"""The interpretation of a fitted kav estimator, also inside a scikit-learn `Pipeline`.

Each function takes a fitted kav estimator, or a fitted `Pipeline` whose last step is one, and
returns what the estimator's method of the same name returns. For a pipeline, X (and the
background rows) go through the earlier steps first, and features can be named as those steps
name their output (`get_feature_names_out`; "remainder__carat" is "carat" where the names stay
distinct without their transformer's prefix)::

    pipe = make_pipeline(make_column_transformer((OrdinalEncoder(), ["cut"]),
                                                 remainder="passthrough"), KAVRegressor())
    pipe.fit(frame, y)
    kav.inspection.partial_dependence(pipe, frame, "carat", [0.5, 1.0, 2.0])

`kav.plot` takes such a pipeline as well. The options of a `KAVClassifier`'s methods
(``class_label``, ``response``) are passed on.
"""
from __future__ import annotations

from collections.abc import Sequence
from typing import TYPE_CHECKING, Any, Optional, Union

import numpy as np
import numpy.typing as npt

from kav._pipeline import Step, final_step

if TYPE_CHECKING:
    import shap  # type: ignore[import-untyped]

    from kav.estimator import IceCurves, PartialDependence
    from kav.shapley import Mode

__all__ = ["partial_dependence", "ice_curves", "shap_values", "shap_interaction_values",
           "explain"]

FloatArray = npt.NDArray[np.float64]
Feature = Union[int, str]


def partial_dependence(estimator: Any, X: Any, features: Union[Feature, Sequence[Feature]],
                       values: Any, **options: Any) -> PartialDependence:
    """The estimator's `partial_dependence` of the rows of X (see `KAVRegressor`,
    `KAVClassifier`)."""
    step = _fitted_step(estimator)
    columns = ([step.column(feature) for feature in features]
               if isinstance(features, Sequence) and not isinstance(features, str)
               else step.column(features))
    result: PartialDependence = step.model.partial_dependence(step.rows(X), columns, values,
                                                              **options)
    return result


def ice_curves(estimator: Any, X: Any, feature: Feature, values: Any,
               **options: Any) -> IceCurves:
    """The estimator's `ice_curves` of the rows of X (see `KAVRegressor`, `KAVClassifier`)."""
    step = _fitted_step(estimator)
    result: IceCurves = step.model.ice_curves(step.rows(X), step.column(feature), values,
                                              **options)
    return result


def shap_values(estimator: Any, X: Any, background: Any = None, *,
                mode: Optional[Mode] = None) -> FloatArray:
    """The estimator's `shap_values` of the rows of X (see `KAVRegressor`)."""
    step = _fitted_step(estimator)
    result: FloatArray = step.model.shap_values(step.rows(X), _rows(step, background),
                                                mode=mode)
    return result


def shap_interaction_values(estimator: Any, X: Any, background: Any = None, *,
                            mode: Optional[Mode] = None) -> FloatArray:
    """The estimator's `shap_interaction_values` of the rows of X (see `KAVRegressor`)."""
    step = _fitted_step(estimator)
    result: FloatArray = step.model.shap_interaction_values(
        step.rows(X), _rows(step, background), mode=mode)
    return result


def explain(estimator: Any, X: Any, background: Any = None, *,
            mode: Optional[Mode] = None) -> shap.Explanation:
    """The estimator's `explain` of the rows of X (see `KAVRegressor`), its features named as
    the pipeline's steps name their output."""
    step = _fitted_step(estimator)
    explanation = step.model.explain(step.rows(X), _rows(step, background), mode=mode)
    if step.names is not None:
        explanation.feature_names = list(step.names)
    return explanation


def _fitted_step(estimator: Any) -> Step:
    from kav.estimator._base import KAVEstimator  # scikit-learn, which a pipeline has loaded

    step = final_step(estimator)
    if not isinstance(step.model, KAVEstimator):
        raise TypeError(
            "expected a fitted kav estimator or a fitted Pipeline whose last step is one, got "
            f"{type(estimator).__name__}"
            + ("" if step.model is estimator else f" ending with {type(step.model).__name__}"))
    return step


def _rows(step: Step, background: Any) -> Any:
    return None if background is None else step.rows(background)
