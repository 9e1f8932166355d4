"""KAVRegressor() against HGBR at its defaults on data with missing values, both fed the raw NaN.

Friedman #1 (10 features, noise 1) with values removed in two ways:
- "at random": 20 % of every feature's values, completely at random;
- "with signal": feature k's value is missing where it is above 0.8 (k = 0 ... 4, the
  informative features), and y rises by 3 where feature 0 is missing: whether a value is
  missing tells something about y.
Test RMSE on held-out rows and fit time (the fastest of `--repeats` fits), per seed, and the
ratios KAV / HGBR. `--real` runs the real data sets with missing values of the accuracy suite
(datasets.MISSING_SUITE, kept as found) instead.

    python3 bench/missing_values.py [--n 10000] [--seeds 3] [--repeats 1] [--real]
"""
import argparse
import time

import numpy as np
from sklearn.ensemble import HistGradientBoostingRegressor

from common import friedman1
from kav import KAVRegressor

TEST_ROWS = 10000


def with_missing(kind, n, rng):
    x, y = friedman1(n, rng)
    if kind == "at random":
        x[rng.uniform(size=x.shape) < 0.2] = np.nan
    else:
        high = x[:, :5] > 0.8
        y = y + 3.0 * high[:, 0]
        x[:, :5][high] = np.nan
    return x, y


def fit_and_score(make, x, y, split, repeats):
    best = np.inf
    for _ in range(repeats):
        model = make()
        start = time.perf_counter()
        model.fit(x[:split], y[:split])
        best = min(best, time.perf_counter() - start)
    rmse = float(np.sqrt(np.mean((model.predict(x[split:]) - y[split:]) ** 2)))
    return rmse, best


def real_data(models, repeats):
    from datasets import MISSING_SUITE, load

    print(f"{'data':14} {'rows':>6} {'model':16} {'test RMSE':>9} {'fit s':>7}")
    for name in MISSING_SUITE:
        split = load(name)
        x = np.concatenate([split.x_train, split.x_test])
        y = np.concatenate([split.y_train, split.y_test])
        scores = [fit_and_score(make, x, y, len(split.y_train), repeats)
                  for make in models.values()]
        for model, (rmse, seconds) in zip(models, scores):
            print(f"{name:14} {len(split.y_train):>6} {model:16} {rmse:9.4f} {seconds:7.2f}")
        print(f"{name:14} KAV / HGBR: test RMSE {scores[0][0] / scores[1][0]:.3f}, "
              f"fit time {scores[0][1] / scores[1][1]:.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=10000, help="training rows")
    parser.add_argument("--seeds", type=int, default=3)
    parser.add_argument("--repeats", type=int, default=1)
    parser.add_argument("--real", action="store_true", help="the real data sets instead")
    args = parser.parse_args()
    models = {"KAVRegressor()": lambda: KAVRegressor(verbosity=0),
              "HGBR()": HistGradientBoostingRegressor}
    if args.real:
        real_data(models, args.repeats)
        return
    print(f"{'data':12} {'seed':>4} {'model':16} {'test RMSE':>9} {'fit s':>7}")
    for kind in ("at random", "with signal"):
        ratios = []
        for seed in range(args.seeds):
            x, y = with_missing(kind, args.n + TEST_ROWS, np.random.default_rng(seed))
            scores = {}
            for name, make in models.items():
                scores[name] = fit_and_score(make, x, y, args.n, args.repeats)
                rmse, seconds = scores[name]
                print(f"{kind:12} {seed:>4} {name:16} {rmse:9.4f} {seconds:7.2f}")
            (kav_rmse, kav_s), (hgbr_rmse, hgbr_s) = scores.values()
            ratios.append((kav_rmse / hgbr_rmse, kav_s / hgbr_s))
        rmse_ratio, time_ratio = np.exp(np.mean(np.log(ratios), axis=0))
        print(f"{kind:12} KAV / HGBR (geometric mean over seeds): test RMSE {rmse_ratio:.3f}, "
              f"fit time {time_ratio:.2f}")


if __name__ == "__main__":
    main()
