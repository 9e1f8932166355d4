"""What an estimator adds to the run database of its fit, so that the run report speaks the
user's language: the column names, the power of two the target was scaled by, the parameters
as the user gave them, and what the estimator derived from them for the fit (the ridge penalty
of ``alpha_per_sample``, ``decay="auto"``).

The fit's own tables stay exactly as the core writes them; this is one more table,
``estimator_runs``, with one row per run that an estimator recorded, keyed by the run's id.
"""
from __future__ import annotations

import json
import sqlite3
import warnings
from collections.abc import Mapping, Sequence
from contextlib import closing
from typing import Any, Optional

TABLE = "estimator_runs"
SCHEMA = f"""CREATE TABLE IF NOT EXISTS {TABLE} (
    run_id INTEGER PRIMARY KEY REFERENCES runs(id),
    estimator TEXT NOT NULL,
    feature_names_json TEXT,
    target_exponent INTEGER NOT NULL,
    params_json TEXT NOT NULL,
    derived_json TEXT NOT NULL
)"""
"""One row per run: the estimator's class name; the column names (a JSON list, or NULL when
the columns had none); k where the run fitted y * 2**k (its errors are in y's units times
4**k, its stage weights times 2**k); the estimator's parameters as given (JSON); and per
parameter the estimator derived, {"value": what the fit received, "meaning": how it follows
from the parameters} (JSON)."""


class Derived(dict[str, dict[str, Any]]):
    """The parameters an estimator hands the fit in place of what the user gave."""

    def add(self, name: str, value: Any, meaning: str) -> None:
        self[name] = {"value": value, "meaning": meaning}


def write(path: str, run_id: int, estimator: str, feature_names: Optional[Sequence[str]],
          target_exponent: int, params: Mapping[str, Any], derived: Derived) -> None:
    """Adds the estimator's row for run `run_id` to the run database at `path`. The model is
    complete whatever happens here: a failure is a RuntimeWarning saying what the report will
    lack, as for the fit's own records."""
    row = (run_id, estimator, None if feature_names is None else json.dumps(list(feature_names)),
           target_exponent, json.dumps(dict(params), default=repr), json.dumps(derived))
    try:
        with closing(sqlite3.connect(path, timeout=30.0)) as connection, connection:
            connection.execute(SCHEMA)
            connection.execute(f"INSERT OR REPLACE INTO {TABLE} VALUES (?, ?, ?, ?, ?, ?)", row)
    except sqlite3.Error as error:
        warnings.warn(
            f"the run database {path} could not take the estimator's record of run {run_id} "
            f"({error}): its report names the features x0, x1, ... and shows the errors and "
            "stage weights of the scaled target. The model is complete.", RuntimeWarning,
            stacklevel=5)  # the caller of fit
