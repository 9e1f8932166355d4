"""kav: boosted grid-tensor regression and classification with a C++ core."""

from typing import TYPE_CHECKING, Any

from kav._kavcore import KAV, FitResult, GridTensor, InternalError, StagePredictor

if TYPE_CHECKING:
    from kav.estimator import KAVClassifier, KAVRegressor
    from kav.shapley import shap_values

__all__ = ["GridTensor", "FitResult", "StagePredictor", "KAV", "InternalError", "KAVRegressor",
           "KAVClassifier", "shap_values"]

_ESTIMATORS = ("KAVRegressor", "KAVClassifier")


def __getattr__(name: str) -> Any:
    # The scikit-learn estimators are imported on first use, so `import kav` does not
    # pull in scikit-learn.
    if name in _ESTIMATORS:
        try:
            from kav import estimator
        except ModuleNotFoundError as error:
            if (error.name or "").partition(".")[0] != "sklearn":
                raise
            raise ImportError(
                f"kav.{name} needs scikit-learn: pip install scikit-learn (or "
                "pip install '.[sklearn]' in a kav checkout)"
            ) from error
        return getattr(estimator, name)
    if name == "shap_values":  # kav.shapley.shap_values, loaded on first use
        from kav.shapley import shap_values

        return shap_values
    raise AttributeError(f"module 'kav' has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted(set(globals()) | {*_ESTIMATORS, "shap_values"})
