"""Time one GridTensor.fit (n_iter=25, 10 features) for growing n, so its growth can be read."""

import numpy as np

from common import friedman1, best_time
from kav import GridTensor


def main():
    rng = np.random.default_rng(0)
    print(f"{'n':>8} {'fit seconds':>12} {'per row (us)':>13} {'train mse':>10}")
    previous = None
    for n in (1_000, 10_000, 100_000):
        x, y = friedman1(n, rng)
        seconds = best_time(lambda: GridTensor.fit(x, y, 25, 10, 1.0))
        _, result = GridTensor.fit(x, y, 25, 10, 1.0)
        growth = "" if previous is None else f"  (x{seconds / previous:.1f} for x10 rows)"
        print(f"{n:>8} {seconds:>12.4f} {1e6 * seconds / n:>13.3f} {result.err:>10.3f}{growth}")
        previous = seconds


if __name__ == "__main__":
    main()
