"""Categorical columns of X: which columns an estimator fits as categories, the categories it
learns of each in `fit`, and the codes every later frame's values get by them.

The model reads a category as a code, an integer 0, 1, ... (see `kav._training.TrainingRun`,
``categorical_features``); a missing value, and a category `fit` did not see, is NaN there, which
the model sends where it sends missing values. A column's categories are those present in the
rows `fit` gets: in the order of their dtype for a pandas ``category`` or polars ``Enum`` column,
sorted otherwise. A column with more categories than a feature can take keeps the most frequent
ones, and its rarest share one code (they are fitted as one category).

Codes are looked up by value, never taken from a frame's own category list, so a frame whose
categories come in another order, or are others, still gets the codes of `fit`.
"""
from __future__ import annotations

import math
import sys
import warnings
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any, Optional

import numpy as np
import numpy.typing as npt

FloatArray = npt.NDArray[np.float64]

FROM_DTYPE = "from_dtype"


@dataclass(frozen=True)
class CategoricalColumn:
    """What `fit` learnt of one categorical column."""

    index: int
    """The column of X."""
    categories: npt.NDArray[Any]
    """Every category present in fit, in order."""
    codes: npt.NDArray[np.intp]
    """Each category's code: its position among the frequent ones; the infrequent ones share
    the last code."""
    infrequent: Optional[npt.NDArray[Any]]
    """The categories fitted together as one, or None."""

    @property
    def n_codes(self) -> int:
        return int(self.codes.max()) + 1 if self.codes.size else 0

    def labels(self) -> list[str]:
        """The name of every code: its category, or for the shared code of the infrequent
        categories how many share it."""
        if self.infrequent is None:
            return [str(category) for category in self.categories]
        frequent = self.categories[self.codes < self.n_codes - 1]
        return [str(category) for category in frequent] + [
            f"{len(self.infrequent)} infrequent categories"]

    def encode(self, values: Any) -> FloatArray:
        """The codes of `values` (a column of X: a pandas or polars series, or a 1-D array), NaN
        for a missing value and a category not learnt in fit."""
        module = type(values).__module__.partition(".")[0]
        if module == "pandas" and hasattr(values, "map"):
            mapped = values.map(dict(zip(self.categories.tolist(), self.codes.tolist())))
            codes: FloatArray = mapped.to_numpy(dtype=np.float64, na_value=np.nan)
            return codes
        if module == "polars" and hasattr(values, "to_numpy"):
            values = values.to_list()  # polars' own values (str for its categories)
        return _lookup(np.asarray(values, dtype=_dtype_of(values)), self.categories, self.codes)


def _dtype_of(values: Any) -> Any:
    """A list's values stay the Python objects they are; an array keeps its dtype."""
    return object if isinstance(values, list) else None


def _lookup(values: np.ndarray, categories: np.ndarray, codes: np.ndarray) -> FloatArray:
    """The code of every value by equality with a category; NaN for others."""
    if values.dtype.kind in "biuf" and categories.dtype.kind in "biuf":
        # Numbers: a search among the categories in ascending order.
        order = np.argsort(categories, kind="stable")
        ascending = categories[order]
        at = np.minimum(np.searchsorted(ascending, values), len(ascending) - 1)
        found = ascending[at] == values if len(ascending) else np.zeros(len(values), bool)
        return np.where(found, codes[order][at], np.nan).astype(np.float64)
    table = dict(zip(categories.tolist(), codes.tolist()))
    return np.fromiter((table.get(value, math.nan) for value in values.tolist()),
                       dtype=np.float64, count=len(values))


class CategoryEncoding:
    """The categorical columns of an estimator's X and their codes; without any, X as it
    is."""

    def __init__(self, columns: Sequence[CategoricalColumn] = ()) -> None:
        self.columns = {column.index: column for column in columns}

    @property
    def features(self) -> list[int]:
        """The categorical columns, ascending."""
        return sorted(self.columns)

    @classmethod
    def learn(cls, X: Any, categorical_features: Any, max_categories: Optional[int],
              estimator: str) -> CategoryEncoding:
        """The categorical columns of X that `categorical_features` names (as
        HistGradientBoostingRegressor takes it: "from_dtype", a boolean mask, column indices
        or names, or None) and their categories present in X. With more than
        `max_categories` categories a column keeps the most frequent max_categories - 1 and
        fits the rest as one, with a warning."""
        if categorical_features is None or (isinstance(categorical_features, str)
                                            and _frame_kind(X) is None):
            return cls()  # nothing to look for in X
        table = _Table(X)
        features = table.categorical(categorical_features)
        columns = []
        for j in features:
            values = table.column(j)
            categories = _categories_of(values, table.name(j), estimator)
            columns.append(_with_codes(j, categories, values, max_categories, table.name(j)))
        return cls(columns)

    def encode(self, X: Any) -> Any:
        """X with every categorical column replaced by its codes (a frame stays a frame of the
        same columns); X itself without categorical columns."""
        if not self.columns:
            return X
        table = _Table(X)
        if table.X is None:  # not a table: the checks of X say what it is
            return X
        return table.replaced({j: column.encode(table.column(j))
                               for j, column in self.columns.items()
                               if j < table.n_columns})

    def describe(self, names: Sequence[str]) -> str:
        """The categorical columns and the category of each of their codes, as the run's
        report shows them (the fit's grids know the categories by their codes only)."""
        return "the columns fitted as categories, each category by its code: " + "; ".join(
            f"{names[j]}: " + ", ".join(f"{code} = {label}"
                                        for code, label in enumerate(column.labels()))
            for j, column in sorted(self.columns.items()))

    def codes(self, feature: int, values: Any) -> FloatArray:
        """The values of one feature as the model reads them: a categorical feature's
        categories as codes, any other feature's values as floats."""
        column = self.columns.get(feature)
        if column is None:
            return np.asarray(values, dtype=np.float64)
        return column.encode(np.asarray(values, dtype=object).ravel()).reshape(np.shape(values))


def _categories_of(values: Any, name: str, estimator: str) -> npt.NDArray[Any]:
    """The categories present in a column, in its dtype's order or sorted."""
    module = type(values).__module__.partition(".")[0]
    if module == "pandas" and str(values.dtype) == "category":
        present = np.unique(values.cat.codes.to_numpy())
        categories: npt.NDArray[Any] = np.asarray(values.cat.categories)[present[present >= 0]]
        return categories
    if module == "polars":
        import polars

        if isinstance(values.dtype, polars.Enum):
            seen = set(values.drop_nulls().unique().to_list())
            return np.asarray([c for c in values.dtype.categories.to_list() if c in seen],
                              dtype=object)
        values = values.to_list()
    array = np.asarray(values, dtype=_dtype_of(values))
    present = array[~_missing(array)]
    try:
        unique: npt.NDArray[Any] = np.unique(present)
    except TypeError:
        kinds = sorted({type(value).__name__ for value in present.tolist()})
        raise ValueError(
            f"{estimator} cannot order the categories of column {name}: they mix "
            f"{', '.join(kinds)}; give a categorical column values of one kind") from None
    return unique


def _missing(values: np.ndarray) -> npt.NDArray[np.bool_]:
    """Which values are missing: NaN, None (and pandas' NA and NaT where pandas is in use)."""
    if values.dtype.kind == "f":
        nan: npt.NDArray[np.bool_] = np.isnan(values)
        return nan
    if values.dtype.kind != "O":
        return np.zeros(len(values), dtype=bool)
    if "pandas" in sys.modules:
        missing: npt.NDArray[np.bool_] = np.asarray(sys.modules["pandas"].isna(values),
                                                    dtype=bool)
        return missing
    return np.fromiter((value is None or value != value for value in values.tolist()),
                       dtype=bool, count=len(values))


def _with_codes(index: int, categories: npt.NDArray[Any], values: Any,
                max_categories: Optional[int], name: str) -> CategoricalColumn:
    """A column's categories with their codes: one each, or, beyond max_categories, one each
    for the most frequent max_categories - 1 (the first of equally frequent ones) and one for
    all the others."""
    codes = np.arange(len(categories))
    one_each = CategoricalColumn(index, categories, codes, None)
    if max_categories is None or len(categories) <= max_categories:
        return one_each
    found = one_each.encode(values)
    counts = np.bincount(found[~np.isnan(found)].astype(np.intp), minlength=len(categories))
    kept = np.sort(np.argsort(-counts, kind="stable")[: max_categories - 1])
    infrequent = np.setdiff1d(codes, kept)
    codes = np.full(len(categories), max_categories - 1)
    codes[kept] = np.arange(len(kept))
    warnings.warn(
        f"column {name} has {len(categories)} categories, more than the {max_categories} a "
        f"feature can take (max_bins - 1): its {len(infrequent)} least frequent ones are fitted "
        "as one category (infrequent_categories_ lists them)", UserWarning, stacklevel=5)
    return CategoricalColumn(index, categories, codes, categories[infrequent])


def _frame_kind(X: Any) -> Optional[str]:
    """"pandas" or "polars" for their data frames, None for anything else."""
    module = type(X).__module__.partition(".")[0]
    return module if module in ("pandas", "polars") and hasattr(X, "columns") else None


class _Table:
    """The columns of X one by one: a pandas or polars data frame's, or an array's."""

    def __init__(self, X: Any) -> None:
        self.kind = _frame_kind(X) or "array"
        self.names: Optional[list[str]] = None
        if self.kind == "array":
            array = np.asarray(X, dtype=_dtype_of(X))
            self.X: Any = array if array.ndim == 2 else None
        else:
            self.X = X
            self.names = [str(name) for name in X.columns]

    @property
    def n_columns(self) -> int:
        return 0 if self.X is None else int(self.X.shape[1])

    def name(self, j: int) -> str:
        return repr(self.names[j]) if self.names is not None else str(j)

    def column(self, j: int) -> Any:
        if self.kind == "pandas":
            return self.X.iloc[:, j]
        if self.kind == "polars":
            return self.X.to_series(j)
        return self.X[:, j]

    def categorical(self, spec: Any) -> list[int]:
        """The columns `spec` names (see CategoryEncoding.learn), ascending."""
        if spec is None or self.X is None:
            return []
        if isinstance(spec, str):  # "from_dtype", the only text the constraints let through
            return [j for j in range(self.n_columns) if self._categorical_dtype(j)]
        spec = np.asarray(spec)
        if spec.ndim != 1:
            raise ValueError("categorical_features must be 'from_dtype', None, or a 1-D "
                             f"array-like, got shape {spec.shape}")
        if spec.size == 0:
            return []
        if spec.dtype.kind == "b":
            if spec.size != self.n_columns:
                raise ValueError(f"categorical_features is a boolean mask of {spec.size} "
                                 f"entries, but X has {self.n_columns} columns")
            return [int(j) for j in np.flatnonzero(spec)]
        if spec.dtype.kind in "iu":
            bad = [int(j) for j in spec if not 0 <= j < self.n_columns]
            if bad:
                raise ValueError(f"categorical_features names column {bad[0]}, but X has "
                                 f"{self.n_columns} columns (0 to {self.n_columns - 1})")
            return sorted({int(j) for j in spec})
        if spec.dtype.kind in "UO":
            if self.names is None:
                raise ValueError("categorical_features names columns, but X has no column "
                                 "names; give column indices or a boolean mask")
            unknown = [str(name) for name in spec if str(name) not in self.names]
            if unknown:
                raise ValueError(f"categorical_features names {unknown[0]!r}, which is no "
                                 f"column of X; its columns are {self.names}")
            return sorted({self.names.index(str(name)) for name in spec})
        raise ValueError("categorical_features must hold booleans, column indices or column "
                         f"names, got an array of dtype {spec.dtype}")

    def _categorical_dtype(self, j: int) -> bool:
        if self.kind == "pandas":
            return str(self.X.dtypes.iloc[j]) == "category"
        if self.kind == "polars":
            import polars

            return isinstance(self.X.dtypes[j], (polars.Categorical, polars.Enum))
        return False

    def replaced(self, codes: dict[int, FloatArray]) -> Any:
        """X with the given columns replaced by the codes."""
        if self.kind == "pandas":
            out = self.X.copy(deep=False)
            for j, column in codes.items():
                out.isetitem(j, column)
            return out
        if self.kind == "polars":
            import polars

            return self.X.with_columns(
                [polars.Series(self.X.columns[j], column) for j, column in codes.items()])
        kind = self.X.dtype.kind
        out = self.X.astype(object if kind in "OUS" else np.float64, copy=True)
        for j, column in codes.items():
            out[:, j] = column
        return out
