"""Boosted fits whose trees are fitted on a Dask cluster.

Within one epoch the trees of a stage are independent fits of the same residual, each from a
seed drawn up front. `fit` runs the epoch loop of `KAV.fit` in this process and sends every tree
to the cluster as one task: x is scattered to the workers once per fit, the residual once per
epoch, and the encoded trees come back and finish the stage here. The model is bit for bit the
one `KAV.fit` gives with the same data and parameters, and so are the console lines and the run
database rows (the workers record what their trees log, and it is replayed here).

`tree_executor` is the part a driver of its own (the scikit-learn estimator) uses with
`kav._training.TrainingRun`. Needs Dask: ``pip install 'dask[distributed]'``.
"""
from __future__ import annotations

import time
import uuid
from concurrent.futures import CancelledError
from dataclasses import dataclass
from types import TracebackType
from typing import TYPE_CHECKING, Any, Optional

from kav._optional import missing_dependency

try:
    from distributed import wait
except ModuleNotFoundError as error:
    if (error.name or "").partition(".")[0] not in ("distributed", "dask"):
        raise
    raise missing_dependency("kav.dask", "dask[distributed]") from error

from kav._kavcore import KAV
from kav._model_bytes import model_from_bytes
from kav._results import TrainingResult
from kav._training import StageTasks, TrainingRun, TreeData

if TYPE_CHECKING:
    import numpy.typing as npt
    import numpy as np
    from distributed import Client, Future

__all__ = ["fit", "tree_executor", "DaskTreeExecutor", "StageTiming"]

RETRIES = 2
"""How often a tree task that failed is run again. A task whose worker died is run again by
the scheduler anyway; these retries cover a task that raised, e.g. from a worker running out of
memory."""


LOST_DATA_RETRIES = 2
"""How often the trees of an epoch are submitted again after the cluster lost x or the
residual. x goes to every worker, but once no task waits for it Dask's memory manager keeps a
single copy; a worker lost with that copy takes the data with it, and the epoch's tasks are
cancelled. The executor then scatters x again and fits the epoch's trees anew: with their seeds
drawn up front they come out the same."""


def fit(
    x: npt.NDArray[np.float64],
    y: npt.NDArray[np.float64],
    epochs: int,
    client: Client,
    sample_weight: Optional[npt.NDArray[np.float64]] = None,
    **params: Any,
) -> tuple[KAV, TrainingResult]:
    """`KAV.fit(x, y, epochs, **params)` with every tree fitted on `client`'s cluster.

    Returns the model and the training rows' result, as `KAV.fit` does (the result as a
    plain record with the attributes of `kav.FitResult`). Raises what `KAV.fit` raises for
    the same data and parameters, RuntimeError for a client that is not running (before any
    work), and the exception of a tree task that failed. On any exception or interruption the
    tasks of the fit are cancelled and its data released from the cluster.

    ``sample_weight`` weighs the rows as `kav._training.TrainingRun` does (the workers get the
    weights with x; the result then covers the rows of positive weight). ``max_bins``,
    ``subsample`` and the loss (see `TrainingRun`) may be passed among the parameters; a fit of
    more than two classes, which has a model per class, is `KAVClassifier(client=...)`'s.
    """
    check_client(client)
    if params.get("loss") == "log_loss" and params.get("n_classes", 2) > 2:
        raise ValueError(
            f"kav.dask.fit returns one model, and a fit of {params['n_classes']} classes has one "
            "per class: use KAVClassifier(client=client)")
    run = TrainingRun(x, y, epochs, sample_weight=sample_weight, **params)
    with tree_executor(client, x, sample_weight=sample_weight) as executor:
        run.run(executor)
    model_bytes, err, residuals, y_hat = run.finish()
    return model_from_bytes(model_bytes), TrainingResult(err, residuals, y_hat)


def tree_executor(client: Client, x: npt.NDArray[np.float64],
                  retries: int = RETRIES,
                  sample_weight: Optional[npt.NDArray[np.float64]] = None) -> DaskTreeExecutor:
    """The executor for `TrainingRun.run` that fits each epoch's trees on `client`'s cluster.

    x (the run's training matrix) and sample_weight (the run's, or None) are scattered to
    every worker now; use the executor as a context manager, or call `close`, to release it.
    """
    return DaskTreeExecutor(client, x, retries, sample_weight)


def check_client(client: Client) -> None:
    """RuntimeError unless `client` is running, so that a fit fails before any work."""
    status = getattr(client, "status", None)
    if status != "running":
        raise RuntimeError(
            f"the Dask client is not running (status {status!r}): kav.dask needs a client "
            "connected to a scheduler")


@dataclass
class StageTiming:
    """Where the time of one epoch's trees went, as the driving process sees it."""

    scatter: float
    """Seconds to scatter the residual to the workers."""
    compute: float
    """Seconds from submitting the tasks until every tree was done."""
    gather: float
    """Seconds to bring the encoded trees back."""


class DaskTreeExecutor:
    """Fits the trees of each epoch on a Dask cluster, one task per tree."""

    def __init__(self, client: Client, x: npt.NDArray[np.float64], retries: int = RETRIES,
                 sample_weight: Optional[npt.NDArray[np.float64]] = None):
        check_client(client)
        self.client = client
        self.retries = retries
        self.timings: list[StageTiming] = []
        """One entry per epoch fitted."""
        self._fit_id = uuid.uuid4().hex
        # The caller's arrays, to scatter again should the cluster lose them.
        self._x: Optional[npt.NDArray[np.float64]] = x
        self._sample_weight = sample_weight
        self._data: Optional[Future[TreeData]] = None
        self.data_scatter = self._scatter_x()
        """Seconds it took to scatter x."""

    def __call__(self, tasks: StageTasks) -> list[bytes]:
        if self._data is None:
            raise RuntimeError("this tree executor is closed")
        attempts = 0
        while True:
            try:
                return self._fit_trees(tasks)
            except CancelledError:
                if attempts == LOST_DATA_RETRIES:
                    raise
                attempts += 1
                self._release_x()
                self._scatter_x()

    def _scatter_x(self) -> float:
        assert self._x is not None, "a closed executor scatters nothing"
        scatter: Any = self.client.scatter  # distributed's methods are untyped
        start = time.perf_counter()
        # On every worker, so that losing one worker mid-epoch usually loses no data.
        self._data = scatter(TreeData(self._x, self._sample_weight), broadcast=True,
                             hash=False)
        return time.perf_counter() - start

    def _release_x(self) -> None:
        if self._data is not None:
            data, self._data = self._data, None
            client: Any = self.client
            client.cancel([data])

    def _fit_trees(self, tasks: StageTasks) -> list[bytes]:
        client: Any = self.client
        futures: list[Future[bytes]] = []
        start = time.perf_counter()
        # Every raw score's response (and the epoch's weights, when the trees fit with weights
        # of their own), on every worker.
        scattered: list[Any] = [client.scatter(values, broadcast=True, hash=False)
                                for values in _target_arrays(tasks)]
        try:
            scattered_at = time.perf_counter()
            per_output = len(tasks.seeds) // tasks.n_outputs
            futures = [
                client.submit(_fit_tree, self._data,
                              *_target_of(scattered, tasks, tree // per_output),
                              tasks.tree_params, tree, seed,
                              key=f"kav-tree-{self._fit_id}-{tasks.epoch}-{tree}",
                              retries=self.retries, pure=False)
                for tree, seed in enumerate(tasks.seeds)
            ]
            wait(futures)  # type: ignore[no-untyped-call]
            computed = time.perf_counter()
            reports: list[bytes] = client.gather(futures)
            self.timings.append(StageTiming(scattered_at - start, computed - scattered_at,
                                            time.perf_counter() - computed))
            return reports
        finally:
            client.cancel([*futures, *scattered])

    def close(self) -> None:
        """Releases x on the cluster; the executor cannot be used afterwards."""
        self._release_x()
        self._x = self._sample_weight = None

    def __enter__(self) -> DaskTreeExecutor:
        return self

    def __exit__(self, kind: Optional[type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.close()


def _target_arrays(tasks: StageTasks) -> list[npt.NDArray[np.float64]]:
    """The arrays the trees of an epoch read: every raw score's response, then, when the tasks
    have them, its weights."""
    responses = list(tasks.residual) if tasks.n_outputs > 1 else [tasks.residual]
    if tasks.weights is None:
        return responses
    weights = list(tasks.weights) if tasks.n_outputs > 1 else [tasks.weights]
    return responses + weights


def _target_of(scattered: list[Any], tasks: StageTasks, output: int) -> tuple[Any, Any]:
    """(response, weights or None) of raw score `output` among the scattered target arrays."""
    weights = scattered[tasks.n_outputs + output] if tasks.weights is not None else None
    return scattered[output], weights


def _fit_tree(data: TreeData, residual: npt.NDArray[np.float64],
              weights: Optional[npt.NDArray[np.float64]], tree_params: bytes, tree: int,
              seed: int) -> bytes:
    """The task of one tree, on a worker."""
    return data.fit_tree(residual, tree_params, tree, seed, weights)
