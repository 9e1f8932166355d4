"""The estimator's own progress lines, written to the stream the fit began with."""
from __future__ import annotations

import time
from collections.abc import Callable
from typing import Optional, TextIO

from kav._training import TrainingRun
from kav.estimator._early_stopping import EarlyStopping


class Output:
    """Where a fit's lines go: a text stream (sys.stdout as it was when the fit began), or
    nowhere. Each write is flushed, so that a terminal or notebook shows it at once."""

    def __init__(self, stream: Optional[TextIO]) -> None:
        self.stream = stream

    def write(self, text: str) -> None:
        if self.stream is not None:
            self.stream.write(text)
            self.stream.flush()


class Progress:
    """The estimator's line per epoch (``verbosity >= 1``), in the form of the fit's lines.
    `error` turns an error of the run (and a negated score) into the units reported, which the
    lines call `name` ("error", "log-loss")."""

    PREFIX = "[kav::estimator] [INFO] "

    def __init__(self, output: Output, epochs: int, started: float,
                 error: Callable[[float], float], name: str = "error") -> None:
        self.output = output
        self.epochs = epochs
        self.started = started
        self.error = error
        self.name = name

    def epoch_done(self, run: TrainingRun, monitor: Optional[EarlyStopping]) -> None:
        text = (f"{run.epochs_done} of {self.epochs} epochs done: "
                f"training {self.name} {self.error(run.training_error):.6g}")
        if monitor is not None:
            text += (f", validation {self.name} "
                     f"{self.error(-monitor.validation_scores[-1]):.6g}")
        self.line(f"{text}, {time.perf_counter() - self.started:.2f} s")

    def kept(self, monitor: EarlyStopping) -> None:
        """The last line with early stopping: the epoch whose model is kept, and why."""
        trained = len(monitor.validation_scores) - 1
        patience = monitor.settings.n_iter_no_change
        kept = (f"the model of epoch {monitor.best_epoch} is kept "
                f"(validation {self.name} {self.error(-monitor.best_score):.6g})")
        if trained < self.epochs:
            self.line(f"Early stopping after epoch {trained} of {self.epochs}: no improvement "
                      f"in the last {patience}; {kept}")
        elif self.epochs <= patience:
            self.line(f"All {self.epochs} epochs trained, as early stopping stops only after "
                      f"n_iter_no_change={patience} epochs without improvement; it selects the "
                      f"best epoch: {kept}")
        else:
            self.line(f"All {self.epochs} epochs trained; {kept} as the best on the held-out "
                      "rows")

    def line(self, text: str) -> None:
        self.output.write(self.PREFIX + text + "\n")


def after_epoch(monitor: Optional[EarlyStopping],
                progress: Optional[Progress]) -> Optional[Callable[[TrainingRun], bool]]:
    """The after_epoch callback of TrainingRun.run: early stopping's, then the progress line."""
    if monitor is None and progress is None:
        return None

    def callback(run: TrainingRun) -> bool:
        stop = monitor.after_epoch(run) if monitor is not None else False
        if progress is not None:
            progress.epoch_done(run, monitor)
        return stop

    return callback
