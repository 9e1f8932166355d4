"""The checks of what a user hands an estimator: keyword arguments, the columns of X, the
sample weights."""
from __future__ import annotations

import inspect
from collections.abc import Callable, Mapping
from typing import Any, Optional

import numpy as np
import numpy.typing as npt
from sklearn.utils.validation import _check_sample_weight  # type: ignore[import-untyped]

FloatArray = npt.NDArray[np.float64]
IndexArray = npt.NDArray[np.intp]


def refuse_fit_params(estimator: str, fit_params: dict[str, Any]) -> None:
    if fit_params:
        name = next(iter(fit_params))
        raise TypeError(f"{estimator}.fit() got an unexpected keyword argument '{name}'")


def unexpected_arguments_text(call: str, arguments: dict[str, Any],
                              hints: Mapping[str, str]) -> str:
    """Python's message for unexpected keyword arguments, with the parameter of ours that
    does the job of each name another library uses (`hints`)."""
    lines = []
    for name in arguments:
        hint = hints.get(name)
        lines.append(f"{call} got an unexpected keyword argument {name!r}"
                     + (f": {hint}" if hint else ""))
    return "\n".join(lines)


def checked_sample_weight(sample_weight: Any, X: FloatArray) -> Optional[FloatArray]:
    """sample_weight as a float64 array of one weight per row of X (a copy), or None.
    scikit-learn's check refuses a wrong shape and negative, NaN or infinite weights; the
    fit itself refuses weights that are all zero."""
    if sample_weight is None:
        return None
    # Weights that are all zero are the fit's to refuse, naming sample_weight (scikit-learn's
    # own text, where it checks them, does not).
    all_zero = ({"allow_all_zero_weights": True}
                if "allow_all_zero_weights" in inspect.signature(_check_sample_weight).parameters
                else {})
    weights: FloatArray = _check_sample_weight(sample_weight, X, dtype=np.float64,
                                               ensure_non_negative=True, copy=True, **all_zero)
    # Weights are relative; huge ones (1e308) are taken relative to the largest, so that the
    # weighted sums of the target's scaling and variance stay finite. Weights that sum to a
    # finite number are kept as given, and so is every model fitted with them.
    with np.errstate(over="ignore"):
        overflows = weights.size > 0 and not np.isfinite(weights.sum())
    if overflows:
        weights = weights / weights.max()
    return np.ascontiguousarray(weights)


def weighted_rows(rows: Optional[IndexArray], sample_weight: Optional[FloatArray]
                  ) -> tuple[Optional[IndexArray], Optional[FloatArray]]:
    """The rows a fit on `rows` (indices into X, or None: all of X) with these weights (one per
    row fitted on) is made on: those of positive weight, as indices into X (None: all of X),
    with their weights, or None when they weigh the same (the unweighted fit, bit for bit).
    The caller gathers X's rows once, from the indices."""
    if sample_weight is None:
        return rows, None
    kept = sample_weight > 0
    if not kept.any():
        raise ValueError("sample_weight is zero in every row fitted on: at least one row "
                         "needs a positive weight")
    if not kept.all():
        positions = np.flatnonzero(kept)
        rows = positions if rows is None else rows[positions]
        sample_weight = sample_weight[kept]
    if np.all(sample_weight == sample_weight[0]):
        return rows, None
    return rows, sample_weight


# ---- columns that are not numbers -------------------------------------------------------------

def numeric_data(validate: Callable[[], Any], X: Any, estimator: str) -> Any:
    """validate() (scikit-learn's conversion of X to floats), with the columns of X that are
    not numbers named and refused: a data frame's by their dtypes before the conversion,
    an array's once the conversion has failed."""
    columns = _frame_columns_not_numeric(X)
    if columns is None:
        columns = _array_columns_of_times(X)
    if columns is None:
        try:
            return validate()
        except ValueError:
            columns = _array_columns_not_numeric(X)
            if not columns:
                raise
    if not columns:
        return validate()
    listed = ", ".join(f"{name!r} ({kind})" for name, kind in columns)
    raise ValueError(f"{estimator} needs numbers in every column of X, and these columns "
                     f"are not: {listed}; "
                     f"{_encoding_hint([name for name, _ in columns], estimator)}")


def _encoding_hint(columns: list[Any], estimator: str) -> str:
    """How to fit `columns` as categories, or encode them before the estimator, as README
    shows it."""
    return (
        f"fit them as categories with {estimator}(categorical_features={columns!r}), or "
        "encode them as numbers first, e.g. with an OrdinalEncoder in a ColumnTransformer:\n"
        "    from sklearn.compose import make_column_transformer\n"
        "    from sklearn.pipeline import make_pipeline\n"
        "    from sklearn.preprocessing import OrdinalEncoder\n"
        f"    encode = make_column_transformer((OrdinalEncoder(), {columns!r}), "
        "remainder=\"passthrough\")\n"
        f"    model = make_pipeline(encode, {estimator}()).fit(X, y)")


def _frame_columns_not_numeric(X: Any) -> Optional[list[tuple[Any, str]]]:
    """(column, dtype) of every column of a pandas or polars data frame that does not hold
    numbers (a category column that is not fitted as categories neither: it holds labels);
    None for anything else."""
    module = type(X).__module__.partition(".")[0]
    if module == "pandas" and hasattr(X, "columns") and hasattr(X, "dtypes"):
        from pandas.api.types import is_numeric_dtype  # type: ignore[import-untyped]

        return [(name, str(dtype)) for name, dtype in X.dtypes.items()
                if not is_numeric_dtype(dtype)]
    if module == "polars" and hasattr(X, "schema"):
        import polars

        return [(name, str(dtype)) for name, dtype in X.schema.items()
                if not (dtype.is_numeric() or dtype == polars.Boolean)]
    return None


def _array_columns_of_times(X: Any) -> Optional[list[tuple[Any, str]]]:
    """Every column of a NumPy array of dates or durations (datetime64, timedelta64), which
    converts to floats without a word (days or nanoseconds since an epoch); None for anything
    else."""
    if not isinstance(X, np.ndarray) or X.dtype.kind not in "mM":
        return None
    return [(j, str(X.dtype)) for j in range(X.shape[1] if X.ndim == 2 else 1)]


def _array_columns_not_numeric(X: Any) -> list[tuple[Any, str]]:
    """(index, dtype) of every column of a 2-D array (or nested list) with an entry that does
    not convert to a float."""
    try:
        array = np.asarray(X)
    except ValueError:  # ragged rows: not a table whose columns could be named
        return []
    if array.ndim != 2 or array.dtype.kind not in "OUS":
        return []
    refused = []
    for j in range(array.shape[1]):
        try:
            array[:, j].astype(np.float64)
        except (TypeError, ValueError):
            refused.append((j, str(array.dtype)))
    return refused
