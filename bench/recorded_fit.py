"""A fit that records its run database (visualdb=) against the same fit unrecorded.

KAV.fit with 5 epochs on 5 uniform features, y = 3 x0 x1 + x2 + noise, for every n given
(default 10^4 and 10^5 rows). Each fit is timed in processor seconds (the fastest of the
repeats), which other work on a shared machine does not inflate, and in wall-clock seconds,
which include the database's final write and its fsync. Run it with OMP_NUM_THREADS=1.

Usage: python3 bench/recorded_fit.py [n ...]
"""
import os
import sys
import tempfile
import time

import numpy as np

from kav import KAV


def fit_seconds(x, y, path, repeats):
    """(processor seconds, wall-clock seconds) of the fastest of `repeats` fits."""
    best = (float("inf"), float("inf"))
    for _ in range(repeats):
        if path is not None and os.path.exists(path):
            os.remove(path)
        wall, cpu = time.perf_counter(), time.process_time()
        KAV.fit(x, y, 5, visualdb=path, verbosity=0)
        best = min(best, (time.process_time() - cpu, time.perf_counter() - wall))
    return best


def main(sizes):
    print(f"{'rows':>8} | {'unrecorded cpu s':>16} {'recorded cpu s':>14} {'ratio':>6} | "
          f"{'unrecorded wall s':>17} {'recorded wall s':>15} {'ratio':>6} | database")
    for n in sizes:
        rng = np.random.default_rng(0)
        x = rng.uniform(-1, 1, (n, 5))
        y = 3 * x[:, 0] * x[:, 1] + x[:, 2] + 0.1 * rng.standard_normal(n)
        repeats = 5 if n <= 20_000 else 2
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "run.sqlite")
            plain = fit_seconds(x, y, None, repeats)
            recorded = fit_seconds(x, y, path, repeats)
            size = os.path.getsize(path)
        print(f"{n:>8} | {plain[0]:>16.3f} {recorded[0]:>14.3f} {recorded[0] / plain[0]:>6.2f} | "
              f"{plain[1]:>17.3f} {recorded[1]:>15.3f} {recorded[1] / plain[1]:>6.2f} | "
              f"{size / 1e6:.1f} MB")


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or [10_000, 100_000])
