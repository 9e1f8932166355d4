"""Type stubs of the compiled extension module kav._explain."""

from typing import Optional

import numpy as np
import numpy.typing as npt

_Matrix = npt.NDArray[np.float64]

def factor_means(
    model: bytes, background: _Matrix, sample_weight: Optional[npt.NDArray[np.float64]] = None
) -> _Matrix: ...
def marginal_expected_value(model: bytes, factor_means: _Matrix) -> float: ...
def joint_expected_value(model: bytes, background: _Matrix) -> float: ...
def marginal_values(
    model: bytes, x: _Matrix, factor_means: _Matrix, interactions: bool | np.bool_ = False
) -> npt.NDArray[np.float64]: ...
def joint_values(
    model: bytes, x: _Matrix, background: _Matrix, interactions: bool | np.bool_ = False
) -> npt.NDArray[np.float64]: ...
def missing_intervals(model: bytes) -> Optional[list[list[int]]]: ...
def weighted_feature_importance(
    model: bytes, x: _Matrix, sample_weight: npt.NDArray[np.float64]
) -> npt.NDArray[np.float64]: ...
