"""Wide data: KAV.fit on 200 rows and more and more features, cost per feature.

KAV.fit with 2 epochs on 200 uniform rows of m features (default 100, 1 000, 3 000 and
10 000), once with a target of both signs (y = x0 + x1 x2 + noise) and once with a
non-negative one (its absolute value: the fit then runs in single-tensor mode). Each fit is
timed in processor seconds (the fastest of two), with the seconds per feature: a cost linear in
the features keeps that column flat. Run it with OMP_NUM_THREADS=1.

Usage: python3 bench/wide_fit.py [m ...]
"""
import sys
import time

import numpy as np

from common import best_time
from kav import KAV


def cpu_seconds(x, y):
    return best_time(lambda: KAV.fit(x, y, 2, verbosity=0), repeats=2, clock=time.process_time)


def main(widths):
    print(f"{'features':>8} | {'signed y: cpu s':>15} {'ms/feature':>10} | "
          f"{'y >= 0: cpu s':>13} {'ms/feature':>10}")
    for m in widths:
        rng = np.random.default_rng(0)
        x = rng.uniform(-1, 1, (200, m))
        y = x[:, 0] + x[:, 1] * x[:, 2] + 0.1 * rng.standard_normal(200)
        signed, positive = cpu_seconds(x, y), cpu_seconds(x, np.abs(y))
        print(f"{m:>8} | {signed:>15.3f} {1e3 * signed / m:>10.3f} | "
              f"{positive:>13.3f} {1e3 * positive / m:>10.3f}")


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or [100, 1_000, 3_000, 10_000])
