"""The scikit-learn estimators around the KAV model: `KAVRegressor` and `KAVClassifier`.

This package imports scikit-learn; `import kav` stays light because the package only imports
it when `kav.KAVRegressor` or `kav.KAVClassifier` is first used.
"""
from kav._results import TrainingResult
from kav.estimator._base import DECAY_SCALE, IceCurves, PartialDependence
from kav.estimator._classifier import KAVClassifier
from kav.estimator._early_stopping import EARLY_STOPPING_ROWS
from kav.estimator._regressor import KAVRegressor

__all__ = ["KAVRegressor", "KAVClassifier", "TrainingResult", "PartialDependence", "IceCurves",
           "EARLY_STOPPING_ROWS", "DECAY_SCALE"]
