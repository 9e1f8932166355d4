"""Held-out accuracy and fit time of KAV against HGBR and LightGBM on the accuracy suite.

For every data set of bench/datasets.py it fits, on the same training rows in the same
run, `kav.KAVRegressor`, scikit-learn's HistGradientBoostingRegressor and LightGBM's
LGBMRegressor (both with their defaults), and prints the fit time and the test RMSE of
each, the ratios of KAV's figures to HGBR's, and at the bottom the geometric means of
those ratios over the suite (LightGBM's too).

    python bench/accuracy.py                        # KAVRegressor with its own defaults
    python bench/accuracy.py --exact                # ... with the exact engine (max_bins=None)
    python bench/accuracy.py --defaults kav-fit     # ... with the defaults of KAV.fit
    python bench/accuracy.py --early-stopping       # ... with early stopping on every set
    python bench/accuracy.py --sets diamonds cps1988
    python bench/accuracy.py --missing              # the data sets with missing values
    python bench/accuracy.py --categorical          # the data sets with categories, both ways

`--defaults kav-fit` gives KAVRegressor the defaults of `KAV.fit` (and 10 epochs, which
`KAV.fit` requires) without early stopping, which were the estimator's defaults before the
study of bench/README.md; the two runs together show what the study changed. The estimator's
own defaults fit with the binned engine (max_bins=255); `--exact` and `--defaults kav-fit` with
the exact engine of `KAV.fit`.
`--early-stopping` turns KAVRegressor's early stopping on for every data set (its default
"auto" turns it on above 10 000 training rows only, as HGBR's does). `--missing` runs the
data sets with missing values (`MISSING_SUITE`) instead of the suite: all three libraries are
fed the raw NaN, as each handles missing values natively. `--categorical` runs the real data
sets with unordered categories (`CATEGORICAL_SUITE`) both ways: each library gets the data
frame with those columns as pandas categories (KAVRegressor and HGBR with
categorical_features="from_dtype", their default; LightGBM with its own categorical handling,
which takes category columns by default), and KAVRegressor also the same rows with the
categories as ordinal codes (sorted labels). The worker pools of
all three libraries follow OMP_NUM_THREADS; the first line says how many threads each used.
"""
from __future__ import annotations

import argparse
import inspect
import math
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from datasets import CATEGORICAL_SUITE, MISSING_SUITE, SUITE, load  # noqa: E402


def kav_fit_defaults():
    """KAVRegressor parameters equal to KAV.fit's defaults (10 epochs)."""
    from kav import KAV, KAVRegressor

    fit_signature = inspect.signature(KAV.fit).parameters
    params = {}
    for name, value in KAVRegressor().get_params().items():
        if name in fit_signature:
            default = fit_signature[name].default
            if default is inspect.Parameter.empty:
                continue
            params[name] = math.inf if default is Ellipsis else default
    params["epochs"] = 10
    # The estimator's own settings: off, as in KAV.fit.
    params["alpha_per_sample"] = 0.0
    params["early_stopping"] = False
    params["max_bins"] = None
    return params


def thread_counts(lightgbm_threads: int) -> str:
    """The threads the fits run on: KAV's OpenMP pool and HGBR's, as the libraries will size
    them, and LightGBM's n_jobs. Called before scikit-learn is imported, so that the only
    OpenMP runtime loaded is KAV's."""
    import kav  # noqa: F401  (loads the OpenMP runtime of KAV's pool)
    from threadpoolctl import threadpool_info

    kav_threads = max((pool["num_threads"] for pool in threadpool_info()
                       if pool["user_api"] == "openmp"), default=1)
    from sklearn.utils._openmp_helpers import _openmp_effective_n_threads

    return (f"threads: KAV {kav_threads}, "
            f"HGBR {_openmp_effective_n_threads()}, LightGBM {lightgbm_threads} "
            f"(OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')})")


def lightgbm_thread_count() -> int:
    # LightGBM does not follow OMP_NUM_THREADS by itself; its thread count does not change
    # its model.
    return int(os.environ.get("OMP_NUM_THREADS", os.cpu_count() or 1))


def models(defaults: str, early_stopping: bool, exact: bool):
    from kav import KAVRegressor
    from lightgbm import LGBMRegressor
    from sklearn.ensemble import HistGradientBoostingRegressor

    params = kav_fit_defaults() if defaults == "kav-fit" else {}
    if early_stopping:
        params["early_stopping"] = True
    if exact:
        params["max_bins"] = None
    params["verbosity"] = 0
    threads = lightgbm_thread_count()
    return [
        ("KAV", lambda: KAVRegressor(**params)),
        ("HGBR", lambda: HistGradientBoostingRegressor()),
        ("LightGBM", lambda: LGBMRegressor(verbose=-1, n_jobs=threads)),
    ]


def fit_and_score(make, split):
    estimator = make()
    start = time.perf_counter()
    estimator.fit(split.x_train, split.y_train)
    fit_s = time.perf_counter() - start
    residual = estimator.predict(split.x_test) - split.y_test
    return fit_s, float(np.sqrt(np.mean(residual ** 2)))


def categorical_main(sets):
    """Each data set of `sets` with its categories native, and KAV with them as codes."""
    from kav import KAVRegressor
    from lightgbm import LGBMRegressor
    from sklearn.ensemble import HistGradientBoostingRegressor

    threads = lightgbm_thread_count()
    entries = [
        ("KAV", lambda: KAVRegressor(verbosity=0)),
        ("HGBR", lambda: HistGradientBoostingRegressor(categorical_features="from_dtype")),
        ("LightGBM", lambda: LGBMRegressor(verbose=-1, n_jobs=threads)),
    ]
    print(f"categories native (pandas category columns) for all, and KAV on ordinal codes; "
          f"{thread_counts(threads)}")
    print(f"{'data set':<16} {'rows':>7} {'levels':>6} "
          + " ".join(f"{name + ' fit s':>12} {name + ' RMSE':>13}" for name, _ in entries)
          + f" {'KAV codes s':>12} {'KAV codes RMSE':>15} {'KAV/HGBR RMSE':>14}"
          f" {'KAV/codes RMSE':>15} {'KAV/HGBR fit':>13}")
    ratios: dict[str, list[float]] = {"hgbr": [], "codes": [], "fit": [], "lgbm": []}
    for set_name in sets:
        native, codes = load(set_name, native=True), load(set_name)
        levels = max((len(native.x_train[c].cat.categories) for c in native.x_train.columns
                      if str(native.x_train[c].dtype) == "category"), default=0)
        results = {name: fit_and_score(make, native) for name, make in entries}
        code_fit, code_rmse = fit_and_score(entries[0][1], codes)
        (kav_fit, kav_rmse), (hgbr_fit, hgbr_rmse) = results["KAV"], results["HGBR"]
        ratios["hgbr"].append(kav_rmse / hgbr_rmse)
        ratios["codes"].append(kav_rmse / code_rmse)
        ratios["fit"].append(kav_fit / hgbr_fit)
        ratios["lgbm"].append(results["LightGBM"][1] / hgbr_rmse)
        print(f"{set_name:<16} {native.n_rows:>7} {levels:>6} "
              + " ".join(f"{fit_s:>12.3f} {rmse:>13.5g}" for fit_s, rmse in results.values())
              + f" {code_fit:>12.3f} {code_rmse:>15.5g} {ratios['hgbr'][-1]:>14.4f}"
              f" {ratios['codes'][-1]:>15.4f} {ratios['fit'][-1]:>13.2f}", flush=True)
    print(f"geometric means: KAV native / HGBR native RMSE {geometric_mean(ratios['hgbr']):.4f}, "
          f"KAV native / KAV codes RMSE {geometric_mean(ratios['codes']):.4f}, "
          f"KAV / HGBR fit time {geometric_mean(ratios['fit']):.2f}; "
          f"LightGBM / HGBR RMSE {geometric_mean(ratios['lgbm']):.4f}")


def geometric_mean(values):
    return float(np.exp(np.mean(np.log(values))))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--defaults", choices=("estimator", "kav-fit"), default="estimator",
                        help="KAVRegressor's own defaults, or those of KAV.fit")
    parser.add_argument("--early-stopping", action="store_true",
                        help="KAVRegressor with early stopping on every data set")
    parser.add_argument("--exact", action="store_true",
                        help="KAVRegressor with the exact engine (max_bins=None)")
    parser.add_argument("--missing", action="store_true",
                        help="the data sets with missing values instead of the suite")
    parser.add_argument("--categorical", action="store_true",
                        help="the data sets with categories, native and as codes")
    parser.add_argument("--sets", nargs="+",
                        choices=sorted(set(SUITE + MISSING_SUITE + CATEGORICAL_SUITE)),
                        help="data sets to run (default: the whole suite)")
    args = parser.parse_args(argv)
    if args.categorical:
        categorical_main(args.sets or CATEGORICAL_SUITE)
        return
    if args.sets is None:
        args.sets = list(MISSING_SUITE if args.missing else SUITE)

    threads = thread_counts(lightgbm_thread_count())
    entries = models(args.defaults, args.early_stopping, args.exact)
    names = [name for name, _ in entries]
    print(f"KAVRegressor with the defaults of "
          f"{'KAV.fit' if args.defaults == 'kav-fit' else 'KAVRegressor'}"
          f"{', early stopping on' if args.early_stopping else ''}"
          f"{', exact engine' if args.exact else ''}; {threads}")
    header = f"{'data set':<16} {'rows':>7} {'train':>7} "
    header += " ".join(f"{name + ' fit s':>12} {name + ' RMSE':>13}" for name in names)
    header += f" {'KAV/HGBR RMSE':>14} {'KAV/HGBR fit':>13}"
    print(header)
    ratios = {name: ([], []) for name in names}
    for set_name in args.sets:
        split = load(set_name)
        results = {name: fit_and_score(make, split) for name, make in entries}
        base_fit, base_rmse = results["HGBR"]
        line = f"{set_name:<16} {split.n_rows:>7} {len(split.y_train):>7} "
        line += " ".join(f"{fit_s:>12.3f} {rmse:>13.5g}" for fit_s, rmse in results.values())
        for name, (fit_s, rmse) in results.items():
            ratios[name][0].append(rmse / base_rmse)
            ratios[name][1].append(fit_s / base_fit)
        line += f" {ratios['KAV'][0][-1]:>14.4f} {ratios['KAV'][1][-1]:>13.2f}"
        print(line, flush=True)
    print("geometric mean over the suite, against HGBR:")
    for name in names:
        rmse_ratio, fit_ratio = ratios[name]
        print(f"  {name:<9} RMSE ratio {geometric_mean(rmse_ratio):.4f}   "
              f"fit-time ratio {geometric_mean(fit_ratio):.2f}")


if __name__ == "__main__":
    main()
