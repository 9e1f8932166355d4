"""Read-only access to a run database (the SQLite file a boosted fit writes with `visualdb`).

The file is opened with SQLite's read-only URI mode, so nothing here can change it. A
database in WAL mode whose write-ahead log is absent (a cleanly closed one) is opened as
immutable, so that reading it creates no `-shm`/`-wal` files beside it; should it change
while it is read, it is read again the ordinary way. All rows of one run are read inside a
single read transaction, which in WAL mode is a consistent snapshot even while another
process is writing the file. The run id is always a bound parameter.

Every value the report reads is checked against what the writer stores (types, ranges and
the shapes of the JSON texts); a row that does not hold is a ReportError naming the table,
row and column.
"""

from __future__ import annotations

import json
import math
import os
import sqlite3
import urllib.request
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Optional, TypeVar

from kav._run_record import TABLE

# The tables the report reads; a file without them is not a run database.
REQUIRED_TABLES = ("runs", "events", "combined_grids", "epoch_scalings", "component_states",
                   "training_errors", "combination_choices", "combination_candidates")
# The tables a fit fills at its end, in one transaction: a run with rows in none of them
# never finished (it was killed or interrupted, or its final write failed).
RECORD_TABLES = ("events", "combined_grids", "epoch_scalings", "component_states",
                 "training_errors", "combination_choices", "combination_candidates")

T = TypeVar("T")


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
    finished: bool
    loss: Optional[str] = None  # NULL (and absent in databases made before): squared error
    n_classes: Optional[int] = None

    @property
    def log_loss(self) -> bool:
        return self.loss == "log_loss"

    @property
    def n_outputs(self) -> int:
        """Raw scores per row: one per class beyond two classes, else one."""
        return self.n_classes if self.log_loss and (self.n_classes or 0) > 2 else 1


@dataclass(frozen=True)
class EstimatorRecord:
    """What the estimator that recorded the run added (see kav._run_record)."""

    estimator: str
    feature_names: Optional[list]  # one name per feature, or None
    target_exponent: int  # the run fitted y * 2**k
    params: dict  # the parameters as the user gave them
    derived: dict  # name -> (value, meaning) of what the fit received instead


@dataclass
class RunData:
    run: Run
    # The records of a run's stages end with the class (raw score) of the stage, 0 but for a
    # classifier with a raw score per class.
    errors: list  # (epoch, tree_id or None, err, variant, class)
    scalings: list  # (epoch, scaling, optimization_epoch, class)
    combined: list  # (epoch, energy, scaling_plus, scaling_minus, grid, class)
    choices: list  # (epoch, method, best_index, candidates: list of (tree_id, score), class)
    candidates: list  # (epoch, tree_id, candidate_score, is_best, class)
    events: list  # (epoch, tree_id, iter_no, action, col, split_value, gain, err_before, err_after)
    final_components: list  # (epoch, tree_id, col, intervals_count) of each tree's last snapshot
    estimator: Optional[EstimatorRecord] = None  # runs an estimator recorded

    def feature(self, col: int) -> str:
        """A feature's name: the column name the estimator saw (cut as `short` cuts), or x0,
        x1, ..."""
        names = self.estimator.feature_names if self.estimator is not None else None
        return short(names[col]) if names is not None else f"x{col}"


# Characters of one text from the database that the report shows (a label, a parameter, a
# column name, ...): the texts of a database may be of any length, the report's are not.
MAX_TEXT = 1000


def short(value) -> str:
    """str(value), cut after MAX_TEXT characters with a statement of the cut: a text of the
    database may be of any length, the page's are not."""
    text = str(value)
    if len(text) <= MAX_TEXT:
        return text
    return f"{text[:MAX_TEXT]} … [cut: {MAX_TEXT:,} of its {len(text):,} characters shown]"


# ---- opening ---------------------------------------------------------------------------------

def checked_path(path, role: str) -> str:
    """The path as text; a NUL in it is refused, as the operating system cannot take it."""
    text = os.fspath(path)
    if isinstance(text, bytes):
        text = os.fsdecode(text)
    if "\0" in text:
        raise ReportError(f"the {role} path {text!r} contains a NUL character")
    return text


def read(path, reader: Callable[[sqlite3.Connection], T]) -> T:
    """reader's result on the run database at `path`, opened read-only.

    Raises ReportError when the file cannot be read as a run database."""
    text = checked_path(path, "database")
    file = Path(text)
    if not file.exists():
        raise ReportError(f"{text}: no such file")
    if not file.is_file():
        raise ReportError(f"{text}: not a file")
    if _wal_mode(file) and not _has_pending_log(file):
        # Nothing but the main file to read: read it as immutable (no side files), and
        # again the ordinary way if a writer changed it meanwhile.
        before = _state(file)
        result = _read_with(file, text, reader, immutable=True)
        if _state(file) == before and not _has_pending_log(file):
            return result
    return _read_with(file, text, reader, immutable=False)


def _read_with(file: Path, text: str, reader: Callable[[sqlite3.Connection], T],
               immutable: bool) -> T:
    connection = _open(file, text, immutable)
    try:
        return reader(connection)
    except sqlite3.DatabaseError as error:
        raise ReportError(f"{text}: cannot be read ({error})") from error
    finally:
        connection.close()


def _open(file: Path, text: str, immutable: bool) -> sqlite3.Connection:
    uri = ("file:" + urllib.request.pathname2url(str(file.resolve())) + "?mode=ro"
           + ("&immutable=1" if immutable else ""))
    connection = None
    try:
        connection = sqlite3.connect(uri, uri=True, timeout=5.0)
        tables = {row[0] for row in connection.execute(
            "SELECT name FROM sqlite_master WHERE type = 'table'")}
    except sqlite3.DatabaseError as error:
        if connection is not None:
            connection.close()
        if _wal_mode(file) and _has_pending_log(file) and not _can_create_beside(file):
            raise ReportError(
                f"{text} is in WAL mode and its write-ahead log {file.name}-wal holds changes, "
                f"but SQLite cannot create {file.name}-shm in the read-only folder "
                f"{file.parent} to read them; copy the database with its -wal file to a "
                "writable folder") from error
        raise ReportError(f"{text} is not a kav run database ({error})") from error
    missing = [name for name in REQUIRED_TABLES if name not in tables]
    if missing:
        connection.close()
        raise ReportError(f"{text} is not a kav run database (missing tables: "
                          f"{', '.join(missing)})")
    return connection


def _wal_mode(file: Path) -> bool:
    """Whether the database header says WAL mode (read and write versions 2)."""
    try:
        with open(file, "rb") as stream:
            header = stream.read(100)
    except OSError as error:
        raise ReportError(f"{file}: cannot be read ({error.strerror or error})") from error
    return len(header) == 100 and header.startswith(b"SQLite format 3\0") and \
        header[18] == 2 and header[19] == 2


def _has_pending_log(file: Path) -> bool:
    log = file.with_name(file.name + "-wal")
    return log.exists() and log.stat().st_size > 0


def _can_create_beside(file: Path) -> bool:
    return os.access(file.parent, os.W_OK, effective_ids=os.access in os.supports_effective_ids)


def _state(file: Path) -> tuple:
    status = file.stat()
    return status.st_ino, status.st_size, status.st_mtime_ns


# ---- checked values --------------------------------------------------------------------------

class _Row:
    """One row of a table as read, for checking its values one column at a time."""

    def __init__(self, table: str, row: tuple, columns: tuple):
        self.table = table
        self.rowid = row[0]
        self.values = dict(zip(columns, row[1:]))

    def fail(self, column: str, expected: str):
        value = repr(self.values[column])
        if len(value) > 60:
            value = value[:57] + "..."
        raise ReportError(f"malformed run database: {self.table} row {self.rowid}: {column} is "
                          f"{value}, expected {expected}")

    def count(self, column: str, optional: bool = False) -> Optional[int]:
        """A whole number >= 0 (None allowed when optional)."""
        value = self.values[column]
        if value is None and optional:
            return None
        if not isinstance(value, int) or value < 0:
            self.fail(column, "a whole number >= 0" + (" or NULL" if optional else ""))
        return value

    def number(self, column: str, optional: bool = False) -> Optional[float]:
        """A real number (infinities allowed: the writer stores them)."""
        value = self.values[column]
        if value is None and optional:
            return None
        if not isinstance(value, (int, float)):
            self.fail(column, "a number" + (" or NULL" if optional else ""))
        return float(value)

    def text(self, column: str, optional: bool = False,
             choices: Optional[tuple] = None) -> Optional[str]:
        value = self.values[column]
        if value is None and optional:
            return None
        if not isinstance(value, str) or (choices is not None and value not in choices):
            self.fail(column, " or ".join(map(repr, choices)) if choices else
                      "a text" + (" or NULL" if optional else ""))
        return value

    def json(self, column: str, parse: Callable):
        """The JSON text of `column` read by `parse`, which raises ValueError saying what is
        wrong with it."""
        text = self.text(column)
        try:
            return parse(json.loads(text))
        except RecursionError:
            self.fail(column, "JSON text nested less deeply")
        except (ValueError, OverflowError) as error:
            self.fail(column, f"JSON text of the form the writer stores ({error})")


def _number_lists(value, name: str) -> list:
    if not isinstance(value, list) or not all(
            isinstance(item, list) and all(_is_number(v) for v in item) for item in value):
        raise ValueError(f"{name} is not a list of lists of finite numbers")
    return [[float(v) for v in item] for item in value]


def _is_number(value) -> bool:
    """A finite number that a float holds (JSON integers of any length parse as ints)."""
    if not isinstance(value, (int, float)) or isinstance(value, bool):
        return False
    try:
        return math.isfinite(float(value))
    except OverflowError:  # an integer beyond the floats
        return False


def _grid(value) -> dict:
    """The parts of a stored grid the report draws, checked."""
    if not isinstance(value, dict):
        raise ValueError("not an object")
    splits, backbones, tilts = (_number_lists(value.get(key), key) for key in
                                ("splits", "backbone_values", "tilt_values"))
    if not len(splits) == len(backbones) == len(tilts):
        raise ValueError("splits, backbone_values and tilt_values differ in length")
    for col, (cuts, backbone, tilt) in enumerate(zip(splits, backbones, tilts)):
        if len(backbone) != len(cuts) + 1 or len(tilt) < len(backbone):
            raise ValueError(f"feature {col} has {len(cuts)} splits, {len(backbone)} backbone "
                             f"and {len(tilt)} tilt values")
        if any(b < a for a, b in zip(cuts, cuts[1:])):
            raise ValueError(f"the splits of feature {col} are not in ascending order")
        for b, t in zip(backbone, tilt):
            if b < 0 or abs(t) > 700 or not math.isfinite(b * math.exp(abs(t))):
                raise ValueError(f"feature {col} has the factor {b!r}·e^±{t!r}, which is "
                                 "negative or beyond the floating-point range")
    lambdas = [value.get(key) for key in ("lambda_plus", "lambda_minus")]
    if not all(_is_number(v) for v in lambdas):
        raise ValueError("lambda_plus or lambda_minus is not a finite number")
    missing = value.get("missing_intervals")  # only a grid fitted with missing values has it
    if missing is not None and not (
            isinstance(missing, list) and len(missing) == len(backbones)
            and all(isinstance(k, int) and not isinstance(k, bool) and 0 <= k < len(b)
                    for k, b in zip(missing, backbones))):
        raise ValueError("missing_intervals does not name one interval per feature")
    return {"splits": splits, "backbone_values": backbones, "tilt_values": tilts,
            "lambda_plus": float(lambdas[0]), "lambda_minus": float(lambdas[1]),
            "missing_intervals": missing}


def _candidates(value) -> list:
    """[(tree_id, score or None)] of a stored candidate list."""
    if not isinstance(value, list):
        raise ValueError("not a list")
    out = []
    for item in value:
        if not isinstance(item, dict):
            raise ValueError("an entry is not an object")
        tree, score = item.get("tree_id"), item.get("score")
        if not isinstance(tree, int) or isinstance(tree, bool) or tree < 0:
            raise ValueError("a tree_id is not a whole number >= 0")
        if score is not None and not (_is_number(score) or isinstance(score, float)):
            raise ValueError("a score is not a number or null")
        out.append((tree, None if score is None else float(score)))
    return out


# ---- reading ---------------------------------------------------------------------------------

# Columns a database made before them lacks, read as NULL there.
ADDED_COLUMNS = {"runs": ("loss", "n_classes"), "combined_grids": ("class",),
                 "epoch_scalings": ("class",), "training_errors": ("class",),
                 "combination_choices": ("class",), "combination_candidates": ("class",)}


def _select_list(connection, table: str, columns: tuple) -> str:
    """The columns of a SELECT from `table`, an added column the table lacks as NULL."""
    added = ADDED_COLUMNS.get(table, ())
    present = ({row[1] for row in connection.execute(f"PRAGMA table_info({table})")}
               if added else set())
    return ", ".join(column if column not in added or column in present
                     else f"NULL AS {column}" for column in columns)


def _rows(connection, table: str, columns: tuple, run_id: int, order: str) -> list:
    sql = (f"SELECT rowid, {_select_list(connection, table, columns)} FROM {table} "
           f"WHERE run_id = ? ORDER BY {order}")
    return [_Row(table, row, columns) for row in connection.execute(sql, (run_id,))]


RUN_COLUMNS = ("id", "created_at", "label", "params_json", "n_rows", "n_cols", "epochs",
               "n_trees_per_epoch", "run_type", "notes", "loss", "n_classes")


def _run(row: _Row, finished: bool) -> Run:
    return Run(id=row.count("id"), created_at=row.text("created_at"),
               label=row.text("label", optional=True), params_json=row.text("params_json"),
               n_rows=row.count("n_rows"), n_cols=row.count("n_cols"),
               epochs=row.count("epochs", optional=True),
               n_trees_per_epoch=row.count("n_trees_per_epoch", optional=True),
               run_type=row.text("run_type", optional=True),
               notes=row.text("notes", optional=True), finished=finished,
               loss=row.text("loss", optional=True, choices=("squared_error", "log_loss")),
               n_classes=row.count("n_classes", optional=True))


def _finished_sql() -> str:
    return " OR ".join(f"EXISTS (SELECT 1 FROM {table} WHERE run_id = runs.id)"
                       for table in RECORD_TABLES)


def list_runs(connection: sqlite3.Connection) -> list:
    rows = connection.execute(
        f"SELECT rowid, {_select_list(connection, 'runs', RUN_COLUMNS)}, {_finished_sql()} "
        "FROM runs ORDER BY id").fetchall()
    return [_run(_Row("runs", row[:-1], RUN_COLUMNS), bool(row[-1])) for row in rows]


def load_run(connection: sqlite3.Connection, run_id: int) -> RunData:
    """Every record of one run, read in one snapshot and checked."""
    if not -2**63 <= run_id < 2**63:  # beyond SQLite's integers: no run can have the id
        raise ReportError(f"no run {run_id} in the database: run ids are 64-bit integers")
    connection.execute("BEGIN")
    try:
        found = connection.execute(
            f"SELECT rowid, {_select_list(connection, 'runs', RUN_COLUMNS)}, "
            f"{_finished_sql()} FROM runs WHERE id = ?", (run_id,)).fetchone()
        if found is None:
            ids = [r[0] for r in connection.execute("SELECT id FROM runs ORDER BY id LIMIT 51")]
            known = ", ".join(map(str, ids[:50])) + (", …" if len(ids) > 50 else "") \
                if ids else "none"
            raise ReportError(f"no run {run_id} in the database (runs: {known})")
        run = _run(_Row("runs", found[:-1], RUN_COLUMNS), bool(found[-1]))

        def feature(row: _Row, column: str) -> int:
            col = row.count(column)
            if col >= run.n_cols:
                row.fail(column, f"a feature index below the run's n_cols ({run.n_cols})")
            return col

        def stage(row: _Row) -> int:
            return row.count("class", optional=True) or 0

        return RunData(
            run=run,
            errors=[(r.count("epoch"), r.count("tree_id", optional=True), r.number("err"),
                     r.text("variant", choices=("train", "test")), stage(r))
                    for r in _rows(connection, "training_errors",
                                   ("epoch", "tree_id", "err", "variant", "class"), run_id,
                                   order="epoch, tree_id")],
            scalings=[(r.count("epoch"), r.number("scaling"), r.count("optimization_epoch"),
                       stage(r))
                      for r in _rows(connection, "epoch_scalings",
                                     ("epoch", "scaling", "optimization_epoch", "class"), run_id,
                                     order="optimization_epoch, epoch")],
            combined=[(r.count("epoch"), r.number("energy", optional=True),
                       r.number("scaling_plus", optional=True),
                       r.number("scaling_minus", optional=True), r.json("grid_json", _grid),
                       stage(r))
                      for r in _rows(connection, "combined_grids",
                                     ("epoch", "energy", "scaling_plus", "scaling_minus",
                                      "grid_json", "class"), run_id, order="epoch")],
            choices=[(r.count("epoch"), r.text("method"), r.count("best_index", optional=True),
                      r.json("candidates_json", _candidates), stage(r))
                     for r in _rows(connection, "combination_choices",
                                    ("epoch", "method", "best_index", "candidates_json", "class"),
                                    run_id, order="epoch, method")],
            candidates=[(r.count("epoch"), r.count("tree_id"), r.number("candidate_score"),
                         _flag(r, "is_best"), stage(r))
                        for r in _rows(connection, "combination_candidates",
                                       ("epoch", "tree_id", "candidate_score", "is_best",
                                        "class"), run_id, order="epoch, tree_id")],
            events=[(r.count("epoch"), r.count("tree_id"), r.count("iter_no"),
                     r.text("action", choices=("split", "resplit", "merge")),
                     feature(r, "col"), r.number("split_value", optional=True),
                     r.number("gain", optional=True), r.number("err_before", optional=True),
                     r.number("err_after", optional=True))
                    for r in _rows(connection, "events",
                                   ("epoch", "tree_id", "iter_no", "action", "col",
                                    "split_value", "gain", "err_before", "err_after"),
                                   run_id, order="epoch, tree_id, iter_no, id")],
            final_components=[(r.count("epoch"), r.count("tree_id"), feature(r, "col"),
                               r.count("intervals_count"))
                              for r in _final_components(connection, run_id)],
            estimator=_estimator_record(connection, run),
        )
    finally:
        connection.execute("ROLLBACK")


ESTIMATOR_COLUMNS = ("estimator", "feature_names_json", "target_exponent", "params_json",
                     "derived_json")
# Beyond this the target's scale is no float's: 2**k overflows or vanishes.
MAX_TARGET_EXPONENT = 1100


def _estimator_record(connection, run: Run) -> Optional[EstimatorRecord]:
    """The estimator's row of the run (kav._run_record), checked; None for a run that
    KAV.fit recorded, or a database written before estimators added one."""
    if not connection.execute("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?",
                              (TABLE,)).fetchone():
        return None
    found = connection.execute(
        f"SELECT rowid, {', '.join(ESTIMATOR_COLUMNS)} FROM {TABLE} WHERE run_id = ?",
        (run.id,)).fetchone()
    if found is None:
        return None
    row = _Row(TABLE, found, ESTIMATOR_COLUMNS)

    def names(value):
        if value is not None and not (isinstance(value, list) and len(value) == run.n_cols
                                      and all(isinstance(name, str) for name in value)):
            raise ValueError(f"not null or a list of {run.n_cols} texts (the run's features)")
        return value

    exponent = row.values["target_exponent"]
    if (not isinstance(exponent, int) or isinstance(exponent, bool)
            or abs(exponent) > MAX_TARGET_EXPONENT):
        row.fail("target_exponent", f"a whole number within ±{MAX_TARGET_EXPONENT}")
    return EstimatorRecord(
        estimator=row.text("estimator"),
        feature_names=(None if row.values["feature_names_json"] is None
                       else row.json("feature_names_json", names)),
        target_exponent=exponent, params=row.json("params_json", _object),
        derived=row.json("derived_json", _derived))


def _object(value) -> dict:
    if not isinstance(value, dict):
        raise ValueError("not an object")
    return value


def _derived(value) -> dict:
    """{name: (value, meaning)} of a stored list of derived parameters."""
    out = {}
    for name, item in _object(value).items():
        if not (isinstance(item, dict) and isinstance(item.get("meaning"), str)
                and "value" in item):
            raise ValueError(f"{name!r} is not an object with a value and a meaning")
        out[name] = (item["value"], item["meaning"])
    return out


def _flag(row: _Row, column: str) -> bool:
    value = row.count(column)
    if value > 1:
        row.fail(column, "0 or 1")
    return bool(value)


def _final_components(connection, run_id: int) -> list:
    # SQLite takes the other columns of a MAX() aggregate from the row holding the maximum:
    # here each tree's last snapshot of each feature, with that row's rowid.
    columns = ("epoch", "tree_id", "col", "intervals_count")
    rows = connection.execute(
        "SELECT rowid, epoch, tree_id, col, intervals_count, MAX(iter_no) "
        "FROM component_states WHERE run_id = ? GROUP BY epoch, tree_id, col "
        "ORDER BY epoch, tree_id, col", (run_id,)).fetchall()
    return [_Row("component_states", row[:-1], columns) for row in rows]
