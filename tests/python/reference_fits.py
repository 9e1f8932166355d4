"""Reference fits that guard the engine's bits.

Every configuration below was fitted once and its outputs were committed under
tests/data/reference/: the model file, and in manifest.json the SHA-256 digests of the fit
result, of the run database rows and of the console lines. test_reference_fits.py refits them
and compares. The files are written by running this module as a script, which is meant only
for adding a new configuration; an engine change that alters an existing digest is a change in
behaviour, never a reason to rewrite the files.
"""

import contextlib
import hashlib
import json
import os
import sqlite3
import sys
import tempfile
from pathlib import Path

import numpy as np

from kav import KAV, GridTensor

REFERENCE_DIR = Path(__file__).resolve().parents[1] / "data" / "reference"


def _data(n, p, seed, *, ties=False, non_negative=False):
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(n, p))
    if ties:
        # Few distinct values per column, one constant column, duplicated rows.
        x[:, 0] = np.round(x[:, 0] * 4)
        x[:, 1] = 0.5
        x[: n // 4, 2] = x[n // 4: 2 * (n // 4), 2]
    y = 10 * np.sin(np.pi * x[:, 0] * x[:, -1]) + 5 * x[:, 2 % p] - 2.5 + rng.normal(size=n)
    if non_negative:
        y = np.abs(y)
    return np.ascontiguousarray(x), y


# name -> (data arguments, KAV.fit arguments)
SMALL = dict(n=400, p=5, seed=1)
BOOSTED = {
    "random_default": (SMALL, dict(epochs=3, n_trees=3, n_iter=8)),
    "random_split_try_above_candidates": (dict(n=60, p=3, seed=2),
                                          dict(epochs=2, n_trees=2, n_iter=6, split_try=1000)),
    "best": (SMALL, dict(epochs=3, n_trees=2, n_iter=8, split_strategy="best_split")),
    "top_k": (SMALL, dict(epochs=3, n_trees=3, n_iter=8, split_strategy="top_k", top_k=4,
                          must_fill_all_k=False)),
    "top_k_must_fill": (dict(n=40, p=2, seed=3),
                        dict(epochs=2, n_trees=2, n_iter=8, split_strategy="top_k", top_k=30,
                             min_interval_samples=4)),
    "huber": (SMALL, dict(epochs=3, n_trees=3, n_iter=8, refinement_strategy="huber")),
    "tilt_rho": (SMALL, dict(epochs=3, n_trees=3, n_iter=8, tilt_rho=0.5, tilt_tau=0.1)),
    "decay": (SMALL, dict(epochs=4, n_trees=2, n_iter=10, decay=0.6)),
    "min_interval_samples": (SMALL, dict(epochs=3, n_trees=3, n_iter=8,
                                         min_interval_samples=7)),
    # A constant column leaves fewer eligible features than drawn ones: the feature draw runs.
    "colsample": (dict(n=300, p=4, seed=4, ties=True),
                  dict(epochs=3, n_trees=3, n_iter=8, colsample_bytree=1.0)),
    "similarity_threshold": (SMALL, dict(epochs=3, n_trees=5, n_iter=8,
                                         similarity_threshold=0.6)),
    "alpha_min_split_loss": (SMALL, dict(epochs=3, n_trees=3, n_iter=8, alpha=10.0,
                                         min_split_loss=0.5)),
    "ties": (dict(n=300, p=4, seed=4, ties=True),
             dict(epochs=3, n_trees=3, n_iter=10, split_try=5)),
    "ties_best": (dict(n=300, p=4, seed=4, ties=True),
                  dict(epochs=2, n_trees=2, n_iter=10, split_strategy="best_split",
                       min_interval_samples=3)),
    "non_negative_target": (dict(n=300, p=4, seed=5, non_negative=True),
                            dict(epochs=3, n_trees=3, n_iter=8)),
    "large": (dict(n=20_000, p=6, seed=6), dict(epochs=2, n_trees=4, n_iter=10)),
}
# Fits that also record a run database and the console lines at the most verbose level.
RECORDED = {
    "recorded_random": (dict(n=200, p=3, seed=7), dict(epochs=2, n_trees=3, n_iter=5,
                                                        similarity_threshold=0.5)),
    "recorded_huber_best": (dict(n=200, p=3, seed=8),
                            dict(epochs=2, n_trees=2, n_iter=5, split_strategy="best_split",
                                 refinement_strategy="huber", tilt_rho=0.2)),
}
# name -> (data arguments, GridTensor.fit arguments)
SINGLE = {
    "grid_tensor": (dict(n=500, p=4, seed=9), dict(n_iter=12, split_try=10,
                                                    colsample_bytree=0.8, seed=3)),
    "grid_tensor_ties": (dict(n=300, p=4, seed=4, ties=True),
                         dict(n_iter=12, split_try=3, colsample_bytree=0.5, seed=5)),
}


def _digest(*arrays_or_texts):
    h = hashlib.sha256()
    for item in arrays_or_texts:
        if isinstance(item, str):
            h.update(item.encode())
        else:
            h.update(np.ascontiguousarray(item, dtype=np.float64).tobytes())
        h.update(b"|")
    return h.hexdigest()


def result_digest(result):
    return _digest(result.residuals, result.y_hat, np.array([result.err]))


def grid_tensor_digest(grid, result):
    parts = [np.array([grid.scaling, grid.lambda_plus, grid.lambda_minus])]
    for lists in (grid.splits, grid.backbone_values, grid.tilt_values):
        parts += [np.array(values, dtype=np.float64) for values in lists]
    parts += [np.array(pairs, dtype=np.float64).ravel() for pairs in grid.intervals]
    return _digest(*parts, result_digest(result))


def console_digest(text):
    """Lines of trees fitted at the same time interleave in any order, so they are compared
    as a sorted multiset."""
    return _digest("\n".join(sorted(text.splitlines())))


# Columns the run database gained after the reference databases were recorded: the loss of a
# run and the class of its stages, which a regression records as "squared_error", NULL and 0
# (test_telemetry.py checks them).
ADDED_COLUMNS = {"runs": ("loss", "n_classes"), "combined_grids": ("class",),
                 "epoch_scalings": ("class",), "training_errors": ("class",),
                 "combination_choices": ("class",), "combination_candidates": ("class",)}


def run_database_digest(path):
    """Every row of every table. Left out: the columns of wall-clock times, the row ids (trees
    fitted at the same time deliver their events in any order), the columns added since the
    references were recorded (ADDED_COLUMNS) and the database's own path; rows are compared as
    a sorted multiset per table."""
    h = hashlib.sha256()
    with contextlib.closing(sqlite3.connect(path)) as db:
        tables = [r[0] for r in db.execute(
            "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name")]
        for table in tables:
            columns = [r[1] for r in db.execute(f"PRAGMA table_info({table})")
                       if r[1] not in ("created_at", "id", *ADDED_COLUMNS.get(table, ()))]
            rows = db.execute(f"SELECT {', '.join(columns)} FROM {table}").fetchall()
            cleaned = sorted(repr(tuple(str(v).replace(path, "<db>") if isinstance(v, str)
                                        else v for v in row)) for row in rows)
            h.update(f"{table}:{len(rows)}\n".encode())
            for row in cleaned:
                h.update(row.encode() + b"\n")
    return h.hexdigest()


@contextlib.contextmanager
def captured_stdout():
    """The console logger writes to the process's stdout (file descriptor 1)."""
    sys.stdout.flush()
    saved = os.dup(1)
    chunks = []
    with tempfile.TemporaryFile() as sink:
        os.dup2(sink.fileno(), 1)
        try:
            yield chunks
        finally:
            sys.stdout.flush()
            os.dup2(saved, 1)
            os.close(saved)
            sink.seek(0)
            chunks.append(sink.read().decode())


def fit_boosted(name, table, workdir):
    data_args, fit_args = table[name]
    x, y = _data(**data_args)
    model, result = KAV.fit(x, y, verbosity=0, **fit_args)
    path = Path(workdir) / f"{name}.kav"
    model.save(str(path))
    return path.read_bytes(), result_digest(result)


def fit_recorded(name, workdir):
    data_args, fit_args = RECORDED[name]
    x, y = _data(**data_args)
    db = str(Path(workdir) / f"{name}.db")
    with captured_stdout() as out:
        model, result = KAV.fit(x, y, verbosity=3, visualdb=db, **fit_args)
    path = Path(workdir) / f"{name}.kav"
    model.save(str(path))
    return (path.read_bytes(), result_digest(result), run_database_digest(db),
            console_digest(out[0].replace(db, "<db>")))


def fit_single(name):
    data_args, fit_args = SINGLE[name]
    x, y = _data(**data_args)
    grid, result = GridTensor.fit(x, y, **fit_args)
    return grid_tensor_digest(grid, result)


def write_references(workdir):
    REFERENCE_DIR.mkdir(parents=True, exist_ok=True)
    manifest = {}
    for name in BOOSTED:
        model_bytes, digest = fit_boosted(name, BOOSTED, workdir)
        (REFERENCE_DIR / f"{name}.kav").write_bytes(model_bytes)
        manifest[name] = {"result": digest}
    for name in RECORDED:
        model_bytes, digest, db_digest, console = fit_recorded(name, workdir)
        (REFERENCE_DIR / f"{name}.kav").write_bytes(model_bytes)
        manifest[name] = {"result": digest, "run_database": db_digest, "console": console}
    for name in SINGLE:
        manifest[name] = {"grid_tensor": fit_single(name)}
    (REFERENCE_DIR / "manifest.json").write_text(json.dumps(manifest, indent=1) + "\n")


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as tmp:
        write_references(tmp)
