"""Type stubs of the compiled extension module kav._training."""

from collections.abc import Callable, Sequence
from typing import Optional, SupportsFloat, SupportsIndex, final

import numpy as np
import numpy.typing as npt

_Vector = npt.NDArray[np.float64]
_Matrix = npt.NDArray[np.float64]
_Indices = Sequence[SupportsIndex] | npt.NDArray[np.intp]

@final
class StageTasks:
    @property
    def epoch(self) -> int: ...
    @property
    def seeds(self) -> list[int]: ...
    @property
    def residual(self) -> _Vector: ...
    @property
    def weights(self) -> Optional[_Vector]: ...
    @property
    def n_outputs(self) -> int: ...
    @property
    def tree_params(self) -> bytes: ...

@final
class TrainingRun:
    def __new__(
        cls,
        x: _Matrix,
        y: _Vector,
        epochs: SupportsIndex,
        decay: SupportsFloat = 1.0,
        n_trees: SupportsIndex = 10,
        n_iter: SupportsIndex = 10,
        split_try: SupportsIndex = 10,
        colsample_bytree: SupportsFloat = 0.8,
        alpha: SupportsFloat = 0.0,
        complexity_penalty: SupportsFloat = 0.0,
        min_split_loss: SupportsFloat = 0.0,
        min_interval_samples: SupportsIndex = 1,
        refinement_strategy: str = "l2",
        prior_sample_size: SupportsFloat = 0.0,
        update_clamp: SupportsFloat = ...,
        tilt_tau: SupportsFloat = 0.01,
        tilt_rho: SupportsFloat = 0.0,
        split_strategy: str = "random",
        top_k: SupportsIndex = 10,
        must_fill_all_k: bool | np.bool_ = True,
        similarity_threshold: SupportsFloat = 0.0,
        bagged: bool | np.bool_ = False,
        seed: SupportsIndex = 42,
        verbosity: SupportsIndex = 1,
        visualdb: Optional[str] = None,
        console: Optional[Callable[[str], object]] = None,
        max_bins: Optional[int] = None,
        sample_weight: Optional[_Vector] = None,
        held_out: Optional[_Matrix] = None,
        subsample: float | int | str | None = None,
        loss: str = "squared_error",
        n_classes: SupportsIndex = 2,
        copy: bool | np.bool_ = True,
        categorical_features: Sequence[SupportsIndex] = (),
        rows: Optional[_Indices] = None,
        held_out_rows: Optional[_Indices] = None,
    ) -> TrainingRun: ...
    @property
    def epochs_done(self) -> int: ...
    @property
    def done(self) -> bool: ...
    @property
    def run_id(self) -> Optional[int]: ...
    @property
    def n_outputs(self) -> int: ...
    def run(
        self,
        executor: Optional[Callable[[StageTasks], Sequence[bytes]]] = None,
        after_epoch: Optional[Callable[[TrainingRun], object]] = None,
    ) -> None: ...
    def predict(self, x: _Matrix) -> _Vector: ...
    @property
    def training_error(self) -> float: ...
    def held_out_prediction(self) -> _Vector: ...
    def model_bytes(self, epochs: Optional[SupportsIndex] = None) -> bytes: ...
    def output_models(self, epochs: Optional[SupportsIndex] = None) -> list[bytes]: ...
    def training_rows_summary(
        self, epochs: Optional[SupportsIndex] = None
    ) -> list[tuple[_Vector, _Matrix]]: ...
    def training_result(self) -> tuple[float, _Vector, _Vector]: ...
    def finish(self) -> tuple[bytes, float, _Vector, _Vector]: ...

@final
class TreeData:
    def __new__(cls, x: _Matrix, sample_weight: Optional[_Vector] = None) -> TreeData: ...
    def fit_tree(
        self,
        residual: _Vector,
        tree_params: bytes,
        tree: SupportsIndex,
        seed: SupportsIndex,
        weights: Optional[_Vector] = None,
    ) -> bytes: ...
    def __reduce__(
        self,
    ) -> tuple[type[TreeData], tuple[_Matrix] | tuple[_Matrix, _Vector]]: ...

def scale_stage_weights(model: bytes, exponent: SupportsIndex) -> bytes: ...
def scale_feature_values(model: bytes, factors: _Vector) -> bytes: ...
