"""Type stubs of the compiled extension module kav._kavcore."""

from collections.abc import Sequence
from typing import Optional, SupportsFloat, SupportsIndex, final

import numpy as np
import numpy.typing as npt

_Vector = npt.NDArray[np.float64]
_Matrix = npt.NDArray[np.float64]
_Constants = list[tuple[float, float]]

@final
class InternalError(BaseException):
    """A violated internal invariant of the kav library."""

@final
class FitResult:
    @property
    def residuals(self) -> _Vector: ...
    @property
    def y_hat(self) -> _Vector: ...
    @property
    def err(self) -> float: ...

@final
class GridTensor:
    @property
    def scaling(self) -> float: ...
    @property
    def splits(self) -> list[list[float]]: ...
    @property
    def intervals(self) -> list[list[tuple[float, float]]]: ...
    @property
    def mean_factor(self) -> list[list[float]]: ...
    @property
    def grid_values(self) -> list[list[float]]: ...
    @property
    def backbone_values(self) -> list[list[float]]: ...
    @property
    def tilt_values(self) -> list[list[float]]: ...
    @property
    def lambda_plus(self) -> float: ...
    @property
    def lambda_minus(self) -> float: ...
    def predict(self, x: _Matrix) -> _Vector: ...
    @classmethod
    def fit(
        cls,
        x: _Matrix,
        y: _Vector,
        n_iter: SupportsIndex,
        split_try: SupportsIndex,
        colsample_bytree: SupportsFloat,
        complexity_penalty: SupportsFloat = 0.0,
        seed: SupportsIndex = 42,
    ) -> tuple[GridTensor, FitResult]: ...

@final
class StagePredictor:
    @property
    def grid_tensors(self) -> list[GridTensor]: ...
    @property
    def combined_grid_tensor(self) -> GridTensor: ...
    @property
    def candidate_indices(self) -> list[int]: ...
    @property
    def scaling_plus(self) -> Optional[float]: ...
    @property
    def scaling_minus(self) -> Optional[float]: ...
    def predict(self, x: _Matrix) -> _Vector: ...

@final
class KAV:
    @property
    def stage_predictors(self) -> list[StagePredictor]: ...
    @classmethod
    def fit(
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
    ) -> tuple[KAV, FitResult]: ...
    @classmethod
    def load(cls, path: str) -> KAV: ...
    def save(self, path: str) -> None: ...
    def predict(self, x: _Matrix) -> _Vector: ...
    def compute_per_stage_feature_importance(self, data_x: _Matrix) -> tuple[_Matrix, _Matrix]: ...
    def compute_aggregated_feature_importance(
        self, data_x: _Matrix
    ) -> tuple[_Vector, _Vector, _Vector]: ...
    def compute_combined_feature_importance(
        self, data_x: _Matrix, gamma: Optional[SupportsFloat] = None
    ) -> tuple[_Vector, _Vector, _Vector]: ...
    def compute_partial_dependence_function(
        self, fixed_indices: Sequence[SupportsIndex], fixed_values: _Matrix, data_x: _Matrix
    ) -> tuple[_Constants, _Matrix]: ...
    def compute_first_order_partial_dependence_functions(
        self, values_x: _Matrix, data_x: _Matrix
    ) -> list[tuple[_Constants, _Matrix]]: ...
    def compute_ice_curves(
        self,
        observations: _Matrix,
        feature_index: SupportsIndex,
        x_range: _Vector,
        data_x: _Matrix,
    ) -> npt.NDArray[np.float64]: ...
