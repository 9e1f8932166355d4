"""Data and timing shared by the benchmark scripts."""
import time

import numpy as np


def friedman1(n, rng, n_features=10, noise=1.0):
    """Friedman #1: five informative uniform features, the rest noise columns."""
    x = rng.uniform(size=(n, n_features))
    y = (10 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20 * (x[:, 2] - 0.5) ** 2
         + 10 * x[:, 3] + 5 * x[:, 4] + noise * rng.normal(size=n))
    return x, y


def best_time(fn, repeats=3, clock=time.perf_counter):
    """The fastest of `repeats` runs of fn(), in seconds of `clock` (wall clock by default;
    time.process_time for processor seconds, which other work on a shared machine does not
    inflate)."""
    times = []
    for _ in range(repeats):
        start = clock()
        fn()
        times.append(clock() - start)
    return min(times)
