"""What more epochs cost: `KAVRegressor(epochs=e, early_stopping=False)` for several e against
HGBR's `max_iter` raised alike, each fitted in a process of its own on Friedman #1.

An epoch's cost should not grow with the epochs before it: the issue's target is that at 10^5
rows `epochs=80` costs at most 9 times `epochs=10` (the trees' split budget decays, so the
later epochs are cheap, and what is left per epoch is the stage's aggregation and the stage
weights' least squares). The last columns give each fit's time over the first one's.
Processor seconds (all threads) beside wall-clock ones: on a machine shared with other work,
run with OMP_NUM_THREADS=1 and compare the processor seconds.

Usage: python3 bench/epochs.py [n [epochs ...]]   (default: 100000 rows, epochs 10 40 80)
"""
import subprocess
import sys
from pathlib import Path

BENCH = str(Path(__file__).resolve().parent)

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

MODELS = {
    "KAVRegressor(epochs={e}, early_stopping=False)":
        "from kav import KAVRegressor as M; model = M(epochs={e}, early_stopping=False, "
        "verbosity=0)",
    # HGBR's default of 100 iterations stands beside KAV's 10 epochs.
    "HGBR(max_iter={i}, early_stopping=False)":
        "from sklearn.ensemble import HistGradientBoostingRegressor as M; "
        "model = M(max_iter={i}, early_stopping=False)",
}


def measure(make, n):
    out = subprocess.run([sys.executable, "-c", CHILD.format(bench=BENCH, n=n, make=make)],
                         check=True, capture_output=True, text=True).stdout.split()
    return tuple(float(value) for value in out)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    epochs = [int(a) for a in sys.argv[2:]] or [10, 40, 80]
    print(f"{'n':>8} {'model':<46} {'fit s':>8} {'cpu s':>8} {'test RMSE':>9} "
          f"{'peak RSS MB':>11} {'fit / first':>11} {'cpu / first':>11}", flush=True)
    for name, make in MODELS.items():
        first = None
        for e in epochs:
            label = name.format(e=e, i=10 * e)
            fit_s, cpu_s, rmse, peak = measure(make.format(e=e, i=10 * e), n)
            first = first or (fit_s, cpu_s)
            print(f"{n:>8} {label:<46} {fit_s:>8.2f} {cpu_s:>8.2f} {rmse:>9.4f} {peak:>11.0f} "
                  f"{fit_s / first[0]:>11.2f} {cpu_s / first[1]:>11.2f}", flush=True)


if __name__ == "__main__":
    main()
