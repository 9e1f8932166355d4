"""kav: boosted grid-tensor regression and classification with a C++ core.

`import kav` loads the compiled core and NumPy only: the scikit-learn estimators and
`shap_values` are imported on first use, and the submodules (`kav.plot`, `kav.shapley`,
`kav.dask`, `kav.report`) when they are imported.
"""
from __future__ import annotations

import types as _types
import typing as _typing

from kav._kavcore import KAV, FitResult, GridTensor, InternalError, StagePredictor
from kav._optional import missing_dependency as _missing_dependency

if _typing.TYPE_CHECKING:
    from kav.estimator import KAVClassifier, KAVRegressor
    from kav.shapley import shap_values

__all__ = ["GridTensor", "FitResult", "StagePredictor", "KAV", "InternalError", "KAVRegressor",
           "KAVClassifier", "shap_values"]


def __getattr__(name: str) -> object:
    # The scikit-learn estimators are imported on first use, so `import kav` does not
    # pull in scikit-learn.
    if name in ("KAVRegressor", "KAVClassifier"):
        try:
            from kav import estimator
        except ModuleNotFoundError as error:
            if (error.name or "").partition(".")[0] != "sklearn":
                raise
            raise _missing_dependency(f"kav.{name}", "scikit-learn") from error
        return getattr(estimator, name)
    if name == "shap_values":  # kav.shapley.shap_values, loaded on first use
        from kav.shapley import shap_values

        return shap_values
    raise AttributeError(f"module 'kav' has no attribute {name!r}")


def __dir__() -> list[str]:
    # The public names, and the public submodules imported so far (kav.plot once imported).
    submodules = [name for name, value in globals().items()
                  if isinstance(value, _types.ModuleType) and not name.startswith("_")]
    return sorted([*__all__, *submodules])
