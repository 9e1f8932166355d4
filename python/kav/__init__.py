"""kav: boosted grid-tensor regression with a C++ core."""

from typing import TYPE_CHECKING, Any

from kav._kavcore import KAV, FitResult, GridTensor, InternalError, StagePredictor

if TYPE_CHECKING:
    from kav.estimator import KAVRegressor
    from kav.shapley import shap_values

__all__ = ["GridTensor", "FitResult", "StagePredictor", "KAV", "InternalError", "KAVRegressor",
           "shap_values"]


def __getattr__(name: str) -> Any:
    # The scikit-learn estimator is imported on first use, so `import kav` does not
    # pull in scikit-learn.
    if name == "KAVRegressor":
        try:
            from kav.estimator import KAVRegressor
        except ModuleNotFoundError as error:
            if (error.name or "").partition(".")[0] != "sklearn":
                raise
            raise ImportError(
                "kav.KAVRegressor needs scikit-learn: pip install scikit-learn (or "
                "pip install '.[sklearn]' in a kav checkout)"
            ) from error
        return KAVRegressor
    if name == "shap_values":  # kav.shapley.shap_values, loaded on first use
        from kav.shapley import shap_values

        return shap_values
    raise AttributeError(f"module 'kav' has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted(set(globals()) | {"KAVRegressor", "shap_values"})
