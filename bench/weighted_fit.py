"""Weighted against unweighted fits of KAVRegressor, exact and binned.

Friedman #1 (10 features, noise 1) with n training rows (default 10^5). Each mode is fitted
with the seeds 0 .. seeds-1 (default 2), in turn without weights and with two kinds of weights:
  - "near 1": 1 + 1e-9 u (u uniform in [0, 1)): the weighted arithmetic on the work of the
    unweighted fit (the same splits up to rounding), i.e. what weighing itself costs;
  - "U[0.5, 2]": weights uniform in [0.5, 2]: another model, whose splits differ and with them
    the rows each action rewrites.
Times are the CPU seconds of the process during each fit (all threads), summed over the
seeds: on a machine shared with other work they vary far less than wall-clock times. The
ratios weighted / unweighted are what weights cost (target: at most 1.1). For the steadiest
figures run it with OMP_NUM_THREADS=1.

Usage: python3 bench/weighted_fit.py [n [seeds]]
"""
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import friedman1  # noqa: E402

from kav import KAVRegressor  # noqa: E402

MODES = {"exact (max_bins=None)": None, "binned (max_bins=255)": 255}


def fit_time(max_bins, seed, x, y, sample_weight):
    model = KAVRegressor(max_bins=max_bins, early_stopping=False, seed=seed, verbosity=0)
    start = time.process_time()
    model.fit(x, y, sample_weight=sample_weight)
    return time.process_time() - start


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    seeds = int(sys.argv[2]) if len(sys.argv) > 2 else 2
    rng = np.random.default_rng(0)
    x, y = friedman1(n, rng)
    weights = {"none": None, "near 1": 1.0 + 1e-9 * rng.uniform(size=n),
               "U[0.5, 2]": rng.uniform(0.5, 2.0, size=n)}
    print(f"{'n':>8} {'mode (CPU s)':<22} {'unweighted':>12} {'near 1':>9} {'ratio':>6} "
          f"{'U[0.5, 2]':>11} {'ratio':>6}", flush=True)
    for name, max_bins in MODES.items():
        total = dict.fromkeys(weights, 0.0)
        for seed in range(seeds):
            for kind, w in weights.items():
                total[kind] += fit_time(max_bins, seed, x, y, w)
        plain = total["none"]
        print(f"{n:>8} {name:<22} {plain:>12.2f} {total['near 1']:>9.2f} "
              f"{total['near 1'] / plain:>6.3f} {total['U[0.5, 2]']:>11.2f} "
              f"{total['U[0.5, 2]'] / plain:>6.3f}", flush=True)


if __name__ == "__main__":
    main()
