"""KAVRegressor (exact and binned) against HistGradientBoostingRegressor and LightGBM.

Friedman #1 (10 features, noise 1), 20 000 held-out rows; for every n given (default 10^4,
10^5 and 10^6 training rows) each model is fitted in a process of its own and reports its fit
time (in all and per training row), its held-out RMSE and the peak RSS of its process (data
included). The exact estimator is left out above 10^5 rows (about ten minutes at 10^6).
Beside the wall-clock seconds it reports the processor seconds of the fit (all threads): on a
machine shared with other work, run it with OMP_NUM_THREADS=1 and compare those, which the
other work does not inflate (the wall-clock times of OpenMP pools waiting for busy cores do).

The ratios are to `HistGradientBoostingRegressor()` at its defaults (early stopping on above
10 000 rows, as `KAVRegressor()`'s), the peer the targets name; `--models` keeps the models
whose names contain one of the given texts (HGBR() is always fitted), e.g. for one run at 10^7
rows: `python3 bench/boosted_fit.py --models "KAVRegressor()" -- 10000000`.

`--json PATH` appends every fit's figures to PATH as JSON lines (bench/plot_fit_time.py draws
them).

Usage: python3 bench/boosted_fit.py [--models TEXT ...] [--json PATH] [n ...]
"""
import argparse
import json
import os
import subprocess
import sys
from pathlib import Path

BENCH = str(Path(__file__).resolve().parent)

MODELS = {
    "KAVRegressor(max_bins=None, early_stopping=False)":
        "from kav import KAVRegressor as M; model = M(max_bins=None, early_stopping=False, "
        "verbosity=0)",
    "KAVRegressor(early_stopping=False)":
        "from kav import KAVRegressor as M; model = M(early_stopping=False, verbosity=0)",
    "KAVRegressor()": "from kav import KAVRegressor as M; model = M(verbosity=0)",
    "HGBR()": "from sklearn.ensemble import HistGradientBoostingRegressor as M; model = M()",
    "HGBR(early_stopping=False)":
        "from sklearn.ensemble import HistGradientBoostingRegressor as M; "
        "model = M(early_stopping=False)",
    # LightGBM does not follow OMP_NUM_THREADS by itself.
    "LGBMRegressor()": "import os; from lightgbm import LGBMRegressor as M; "
                       "model = M(verbose=-1, n_jobs=int(os.environ.get('OMP_NUM_THREADS', 0)) "
                       "or None)",
}
PEER = "HGBR()"
EXACT_UP_TO = 100_000

CHILD = r"""
import resource, sys, time
import numpy as np
sys.path.insert(0, {bench!r})
from common import friedman1
rng = np.random.default_rng(0)
x_test, y_test = friedman1(20_000, rng)
x, y = friedman1({n}, rng)
{make}
start, cpu_start = time.perf_counter(), time.process_time()
model.fit(x, y)
fit_s, cpu_s = time.perf_counter() - start, time.process_time() - cpu_start
rmse = float(np.sqrt(np.mean((model.predict(x_test) - y_test) ** 2)))
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
print(fit_s, cpu_s, rmse, peak)
"""


def measure(name, n):
    out = subprocess.run([sys.executable, "-c", CHILD.format(bench=BENCH, n=n, make=MODELS[name])],
                         check=True, capture_output=True, text=True).stdout.split()
    return tuple(float(value) for value in out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("sizes", nargs="*", type=int, default=[10_000, 100_000, 1_000_000])
    parser.add_argument("--models", nargs="+", metavar="TEXT",
                        help="fit only the models whose names contain one of these texts")
    parser.add_argument("--json", metavar="PATH",
                        help="append every fit's figures to PATH as JSON lines")
    args = parser.parse_args()
    names = [name for name in MODELS
             if name == PEER or not args.models or any(text in name for text in args.models)]
    print(f"{'n':>8} {'model':<52} {'fit s':>8} {'cpu s':>8} {'cpu us/row':>10} "
          f"{'test RMSE':>9} {'peak RSS MB':>11} {'fit / HGBR':>10} {'cpu / HGBR':>10}",
          flush=True)
    for n in args.sizes:
        rows = {name: measure(name, n) for name in names
                if n <= EXACT_UP_TO or "max_bins=None" not in name}
        hgbr_fit_s, hgbr_cpu_s = rows[PEER][:2]
        for name, (fit_s, cpu_s, rmse, peak) in rows.items():
            print(f"{n:>8} {name:<52} {fit_s:>8.2f} {cpu_s:>8.2f} {1e6 * cpu_s / n:>10.1f} "
                  f"{rmse:>9.4f} {peak:>11.0f} {fit_s / hgbr_fit_s:>10.2f} "
                  f"{cpu_s / hgbr_cpu_s:>10.2f}", flush=True)
            if args.json:
                with open(args.json, "a") as out:
                    out.write(json.dumps(dict(
                        n=n, model=name, fit_s=fit_s, cpu_s=cpu_s, rmse=rmse, peak_mb=peak,
                        omp_num_threads=os.environ.get("OMP_NUM_THREADS"))) + "\n")


if __name__ == "__main__":
    main()
