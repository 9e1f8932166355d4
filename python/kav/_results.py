"""Results of a fit kept as plain values."""
from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import numpy.typing as npt


@dataclass(frozen=True)
class TrainingResult:
    """What `KAV.fit` reports about the training rows, kept as plain values.

    The same three attributes as `kav.FitResult`; unlike it, this record pickles.
    """

    err: float
    """Mean squared training residual."""
    residuals: npt.NDArray[np.float64]
    """y minus the model's prediction, per training row."""
    y_hat: npt.NDArray[np.float64]
    """The model's prediction of every training row."""
