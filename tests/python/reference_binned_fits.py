"""Reference fits that guard the binned engine's bits.

The binned counterpart of reference_fits.py: every configuration below was fitted once through
`TrainingRun(..., max_bins=...)` and its outputs were committed under
tests/data/reference_binned/ (the model file, and in manifest.json the digests of the fit
result and, for the recorded fits, of the run database and the console lines).
test_reference_binned_fits.py refits them and compares. Running this module as a script writes
the files; it is meant only for adding a configuration, never for making a change pass.
"""

import json
import tempfile
from pathlib import Path

import numpy as np

from kav._training import TrainingRun

import reference_fits as ref

REFERENCE_DIR = Path(__file__).resolve().parents[1] / "data" / "reference_binned"

SMALL = dict(n=400, p=5, seed=1)
TIES = dict(n=300, p=4, seed=4, ties=True)  # few distinct values, a constant column, repeats
# name -> (data arguments, TrainingRun arguments)
BINNED = {
    "random_default": (SMALL, dict(epochs=3, n_trees=3, n_iter=8, max_bins=255)),
    "random_few_bins": (SMALL, dict(epochs=3, n_trees=3, n_iter=8, max_bins=8,
                                    min_interval_samples=5)),
    "random_colsample": (SMALL, dict(epochs=3, n_trees=3, n_iter=8, max_bins=32,
                                     colsample_bytree=0.4)),
    "random_split_try_above_candidates": (dict(n=60, p=3, seed=2),
                                          dict(epochs=2, n_trees=2, n_iter=6, split_try=1000,
                                               max_bins=16)),
    "best": (SMALL, dict(epochs=3, n_trees=2, n_iter=8, split_strategy="best_split",
                         max_bins=64)),
    "top_k": (SMALL, dict(epochs=3, n_trees=3, n_iter=8, split_strategy="top_k", top_k=4,
                          must_fill_all_k=False, max_bins=64)),
    "huber": (SMALL, dict(epochs=3, n_trees=3, n_iter=8, refinement_strategy="huber",
                          max_bins=32)),
    "tilt_rho_decay": (SMALL, dict(epochs=4, n_trees=2, n_iter=10, tilt_rho=0.5, tilt_tau=0.1,
                                   decay=0.6, max_bins=32)),
    "alpha_min_split_loss": (SMALL, dict(epochs=3, n_trees=3, n_iter=8, alpha=10.0,
                                         min_split_loss=0.5, max_bins=32)),
    "ties": (TIES, dict(epochs=3, n_trees=3, n_iter=10, split_try=5, max_bins=16)),
    "ties_best": (TIES, dict(epochs=2, n_trees=2, n_iter=10, split_strategy="best_split",
                             min_interval_samples=3, max_bins=255)),
    "non_negative_target": (dict(n=300, p=4, seed=5, non_negative=True),
                            dict(epochs=3, n_trees=3, n_iter=8, max_bins=32)),
    # More rows than the binning draws from: the thresholds come from a seeded subsample.
    "subsampled": (dict(n=210_000, p=3, seed=6), dict(epochs=1, n_trees=2, n_iter=4,
                                                      max_bins=255)),
}
# Fits that also record a run database and the console lines at the most verbose level.
RECORDED = {
    "recorded_random": (dict(n=200, p=3, seed=7), dict(epochs=2, n_trees=3, n_iter=5,
                                                        similarity_threshold=0.5, max_bins=16)),
    "recorded_huber_best": (dict(n=200, p=3, seed=8),
                            dict(epochs=2, n_trees=2, n_iter=5, split_strategy="best_split",
                                 refinement_strategy="huber", tilt_rho=0.2, max_bins=32)),
}


def _train(x, y, fit_args, **extra):
    args = dict(fit_args)
    run = TrainingRun(x, y, args.pop("epochs"), **args, **extra)
    run.run()
    model_bytes, err, residuals, y_hat = run.finish()
    return model_bytes, ref._digest(residuals, y_hat, np.array([err]))


def fit_binned(name):
    data_args, fit_args = BINNED[name]
    return _train(*ref._data(**data_args), fit_args, verbosity=0)


def fit_recorded(name, workdir):
    data_args, fit_args = RECORDED[name]
    x, y = ref._data(**data_args)
    db = str(Path(workdir) / f"{name}.db")
    with ref.captured_stdout() as out:
        model_bytes, result = _train(x, y, fit_args, verbosity=3, visualdb=db)
    return (model_bytes, result, ref.run_database_digest(db),
            ref.console_digest(out[0].replace(db, "<db>")))


def write_references(workdir):
    REFERENCE_DIR.mkdir(parents=True, exist_ok=True)
    manifest = {}
    for name in BINNED:
        model_bytes, digest = fit_binned(name)
        (REFERENCE_DIR / f"{name}.kav").write_bytes(model_bytes)
        manifest[name] = {"result": digest}
    for name in RECORDED:
        model_bytes, digest, db_digest, console = fit_recorded(name, workdir)
        (REFERENCE_DIR / f"{name}.kav").write_bytes(model_bytes)
        manifest[name] = {"result": digest, "run_database": db_digest, "console": console}
    (REFERENCE_DIR / "manifest.json").write_text(json.dumps(manifest, indent=1) + "\n")


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as tmp:
        write_references(tmp)
