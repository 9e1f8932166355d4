"""Time one GridTensor.fit (n_iter=25, 10 features) for growing n, so its growth can be read."""
import time

import numpy as np

from kav import GridTensor


def friedman1(n, n_features, rng):
    x = rng.uniform(size=(n, n_features))
    y = (10 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20 * (x[:, 2] - 0.5) ** 2
         + 10 * x[:, 3] + 5 * x[:, 4] + rng.normal(size=n))
    return x, y


def best_time(fn, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    rng = np.random.default_rng(0)
    print(f"{'n':>8} {'fit seconds':>12} {'per row (us)':>13} {'train mse':>10}")
    previous = None
    for n in (1_000, 10_000, 100_000):
        x, y = friedman1(n, 10, rng)
        seconds = best_time(lambda: GridTensor.fit(x, y, 25, 10, 1.0), 3)
        _, result = GridTensor.fit(x, y, 25, 10, 1.0)
        growth = "" if previous is None else f"  (x{seconds / previous:.1f} for x10 rows)"
        print(f"{n:>8} {seconds:>12.4f} {1e6 * seconds / n:>13.3f} {result.err:>10.3f}{growth}")
        previous = seconds


if __name__ == "__main__":
    main()
