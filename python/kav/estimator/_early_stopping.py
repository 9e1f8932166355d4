"""Early stopping: the rows held out, the score of the model after every epoch, and the best
model kept."""
from __future__ import annotations

import math
from collections.abc import Callable
from numbers import Integral
from typing import Any, NamedTuple, Optional, Union

import numpy as np
import numpy.typing as npt

from kav._training import TrainingRun

FloatArray = npt.NDArray[np.float64]
Rows = npt.NDArray[np.intp]
Score = Callable[[FloatArray, FloatArray, Optional[FloatArray]], float]
"""The score of a run's current model from its prediction of the held-out rows and their y,
weighted by sample_weight when given: higher is better."""

EARLY_STOPPING_ROWS = 10_000
"""``early_stopping="auto"`` turns early stopping on for more training rows than this."""


class StoppingSettings(NamedTuple):
    validation_size: int
    n_iter_no_change: int
    tol: float


def stopping_settings(early_stopping: Any, validation_fraction: Union[int, float],
                      n_iter_no_change: int, tol: float,
                      n_samples: int) -> Optional[StoppingSettings]:
    """The settings of early stopping for a fit to n_samples rows (parameters validated), or
    None when it is off."""
    enabled = (n_samples > EARLY_STOPPING_ROWS if isinstance(early_stopping, str)
               else bool(early_stopping))
    if not enabled:
        return None
    size = validation_size(validation_fraction, n_samples)
    return StoppingSettings(size, int(n_iter_no_change), float(tol))


class EarlyStopping:
    """Scores the model of a training run after every epoch on the rows the run holds out
    (``TrainingRun(held_out=...)``) and notes the best one. What it notes is the epoch and the
    training rows' result; the model itself is taken from the run at the end
    (``run.model_bytes(best_epoch)``), so that an epoch costs the same however many came
    before it."""

    def __init__(self, settings: StoppingSettings, score: Score, y_validation: FloatArray,
                 w_validation: Optional[FloatArray] = None) -> None:
        if w_validation is not None and not np.any(w_validation > 0):
            raise ValueError(
                "sample_weight is zero in every row held out for early stopping: nothing "
                "would score the model. Fit with early_stopping=False or another seed.")
        self.settings = settings
        self.score = score
        self.validation_rows = (y_validation, w_validation)
        self.train_scores: list[float] = []
        self.validation_scores: list[float] = []
        self.best_score = -math.inf
        self.best_epoch = 0
        self.best_result: Optional[tuple[float, FloatArray, FloatArray]] = None
        self.epochs_without_improvement = 0

    def record(self, run: TrainingRun) -> None:
        """Scores the model as it stands; keeps it if it improves the best score."""
        self.train_scores.append(-run.training_error)
        score = self.score(run.held_out_prediction(), *self.validation_rows)
        self.validation_scores.append(score)
        # The first model recorded is kept whatever its score (which overflows to -inf or is
        # NaN for a target of absurd scale), so that there always is a model to keep.
        if self.best_result is None or score > self.best_score + self.settings.tol:
            self.best_score = score
            self.best_epoch = run.epochs_done
            self.best_result = run.training_result()
            self.epochs_without_improvement = 0
        else:
            self.epochs_without_improvement += 1

    def after_epoch(self, run: TrainingRun) -> bool:
        """The callback of TrainingRun.run: True stops the training."""
        self.record(run)
        return self.epochs_without_improvement >= self.settings.n_iter_no_change


def validation_split(n_samples: int, validation_size: int, seed: int) -> tuple[Rows, Rows]:
    """(rows fitted on, rows held out), each in the original order, drawn from seed."""
    order = np.random.default_rng(int(seed)).permutation(n_samples)
    return np.sort(order[validation_size:]), np.sort(order[:validation_size])


def validation_size(fraction: Union[int, float], n_samples: int) -> int:
    """The number of rows a validation_fraction (a share as a float, a number of rows as
    an int) holds out of n_samples."""
    if isinstance(fraction, Integral):
        size = int(fraction)
    else:
        size = math.ceil(fraction * n_samples)
    if size >= n_samples:
        raise ValueError(
            f"validation_fraction={fraction!r} holds out {size} of {n_samples} rows and "
            "leaves none to fit on")
    return size
