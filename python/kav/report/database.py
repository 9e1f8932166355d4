"""Read-only access to a run database (the SQLite file a boosted fit writes with `visualdb`).

The file is opened with SQLite's read-only URI mode, so nothing here can change it; all
rows of one run are read inside a single read transaction, which in WAL mode is a consistent
snapshot even while another process is writing the file. The run id is always a bound
parameter.
"""

from __future__ import annotations

import sqlite3
import urllib.request
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

# The tables the report reads; a file without them is not a run database.
REQUIRED_TABLES = ("runs", "events", "combined_grids", "epoch_scalings", "component_states",
                   "training_errors", "combination_choices", "combination_candidates")


class ReportError(Exception):
    """A problem with the input of the report (file, database or run); the text says which."""


@dataclass(frozen=True)
class Run:
    id: int
    created_at: str
    label: Optional[str]
    params_json: str
    n_rows: int
    n_cols: int
    epochs: Optional[int]
    n_trees_per_epoch: Optional[int]
    run_type: Optional[str]
    notes: Optional[str]


@dataclass
class RunData:
    run: Run
    errors: list  # (epoch, tree_id or None, err, variant)
    scalings: list  # (epoch, scaling, optimization_epoch)
    combined: list  # (epoch, energy, scaling_plus, scaling_minus, grid_json)
    choices: list  # (epoch, method, best_index, candidates_json)
    candidates: list  # (epoch, tree_id, candidate_score, is_best)
    events: list  # (epoch, tree_id, iter_no, action, col, split_value, gain, err_before, err_after)
    final_components: list  # (epoch, tree_id, col, intervals_count) of each tree's last snapshot


def _numbers(rows: list, numeric: tuple, required: tuple) -> list:
    """Rows with the columns that hold numbers checked: SQLite keeps whatever a writer stored,
    so a text where a number belongs reads as None, and rows lacking a required value are
    left out."""
    clean = []
    for row in rows:
        row = list(row)
        for k in numeric:
            if isinstance(row[k], bool) or not isinstance(row[k], (int, float)):
                row[k] = None
        if all(row[k] is not None for k in required):
            clean.append(tuple(row))
    return clean


def connect(path) -> sqlite3.Connection:
    """Open a run database read-only, or raise ReportError saying why it cannot be read."""
    file = Path(path)
    if not file.exists():
        raise ReportError(f"{path}: no such file")
    if not file.is_file():
        raise ReportError(f"{path}: not a file")
    uri = "file:" + urllib.request.pathname2url(str(file.resolve())) + "?mode=ro"
    try:
        connection = sqlite3.connect(uri, uri=True, timeout=5.0)
    except sqlite3.Error as error:
        raise ReportError(f"{path}: cannot open the database read-only ({error})") from error
    try:
        tables = {row[0] for row in connection.execute(
            "SELECT name FROM sqlite_master WHERE type = 'table'")}
    except sqlite3.DatabaseError as error:
        connection.close()
        raise ReportError(f"{path} is not a kav run database ({error})") from error
    missing = [name for name in REQUIRED_TABLES if name not in tables]
    if missing:
        connection.close()
        raise ReportError(f"{path} is not a kav run database (missing tables: "
                          f"{', '.join(missing)})")
    return connection


def list_runs(connection: sqlite3.Connection) -> list:
    rows = connection.execute(
        "SELECT id, created_at, label, params_json, n_rows, n_cols, epochs, n_trees_per_epoch, "
        "run_type, notes FROM runs ORDER BY id").fetchall()
    return [Run(*row) for row in rows]


def load_run(connection: sqlite3.Connection, run_id: int) -> RunData:
    """Every record of one run, read in one snapshot."""
    connection.execute("BEGIN")
    try:
        row = connection.execute(
            "SELECT id, created_at, label, params_json, n_rows, n_cols, epochs, "
            "n_trees_per_epoch, run_type, notes FROM runs WHERE id = ?", (run_id,)).fetchone()
        if row is None:
            ids = [r[0] for r in connection.execute("SELECT id FROM runs ORDER BY id")]
            known = ", ".join(map(str, ids)) if ids else "none"
            raise ReportError(f"no run {run_id} in the database (runs: {known})")

        def query(sql, numeric=(), required=()):
            return _numbers(connection.execute(sql, (run_id,)).fetchall(), numeric, required)

        return RunData(
            run=Run(*row),
            errors=query("SELECT epoch, tree_id, err, variant FROM training_errors "
                         "WHERE run_id = ? ORDER BY epoch, tree_id", (0, 1, 2), (0, 2)),
            scalings=query("SELECT epoch, scaling, optimization_epoch FROM epoch_scalings "
                           "WHERE run_id = ? ORDER BY optimization_epoch, epoch",
                           (0, 1, 2), (0, 1, 2)),
            combined=query("SELECT epoch, energy, scaling_plus, scaling_minus, grid_json "
                           "FROM combined_grids WHERE run_id = ? ORDER BY epoch",
                           (0, 1, 2, 3), (0,)),
            choices=query("SELECT epoch, method, best_index, candidates_json "
                          "FROM combination_choices WHERE run_id = ? ORDER BY epoch, method",
                          (0, 2), (0,)),
            candidates=query("SELECT epoch, tree_id, candidate_score, is_best "
                             "FROM combination_candidates WHERE run_id = ? "
                             "ORDER BY epoch, tree_id", (0, 1, 2, 3), (0, 1, 2)),
            events=query("SELECT epoch, tree_id, iter_no, action, col, split_value, gain, "
                         "err_before, err_after FROM events WHERE run_id = ? "
                         "ORDER BY epoch, tree_id, iter_no, id",
                         (0, 1, 2, 4, 5, 6, 7, 8), (0, 1, 2, 4)),
            # SQLite takes the other columns of a MAX() aggregate from the row holding the
            # maximum: here each tree's last snapshot of each feature.
            final_components=query(
                "SELECT epoch, tree_id, col, intervals_count, MAX(iter_no) "
                "FROM component_states WHERE run_id = ? GROUP BY epoch, tree_id, col "
                "ORDER BY epoch, tree_id, col", (0, 1, 2, 3), (0, 1, 2, 3)),
        )
    finally:
        connection.execute("ROLLBACK")
