"""KAV.fit against scikit-learn's HistGradientBoostingRegressor and LightGBM on Friedman #1.

Prints, for n = 10^4 and 10^5 training rows, the fit time (in all and per training row),
predict time and held-out RMSE of each model fitted on the same data in the same run, and the
ratio of our fit time to theirs. fit_memory.py measures the memory of the same fit.
"""
import time

import numpy as np

from common import friedman1
from kav import KAV


def timed(fn):
    start = time.perf_counter()
    value = fn()
    return value, time.perf_counter() - start


def run_kav(x, y, x_test):
    (model, _), fit_s = timed(lambda: KAV.fit(x, y, epochs=10, n_trees=10, n_iter=10, verbosity=0))
    pred, predict_s = timed(lambda: model.predict(x_test))
    return fit_s, predict_s, pred


def run_estimator(estimator, x, y, x_test):
    _, fit_s = timed(lambda: estimator.fit(x, y))
    pred, predict_s = timed(lambda: estimator.predict(x_test))
    return fit_s, predict_s, pred


def main():
    from lightgbm import LGBMRegressor
    from sklearn.ensemble import HistGradientBoostingRegressor

    rng = np.random.default_rng(0)
    x_test, y_test = friedman1(20_000, rng)
    print(f"{'n':>7} {'model':<30} {'fit s':>8} {'fit us/row':>10} {'predict s':>10} "
          f"{'test RMSE':>10} {'kav fit / this fit':>19}")
    for n in (10_000, 100_000):
        x, y = friedman1(n, rng)
        rows = [("KAV (10 epochs x 10 trees)", run_kav(x, y, x_test))]
        rows.append(("HistGradientBoostingRegressor",
                     run_estimator(HistGradientBoostingRegressor(), x, y, x_test)))
        rows.append(("LGBMRegressor", run_estimator(LGBMRegressor(verbose=-1), x, y, x_test)))
        kav_fit = rows[0][1][0]
        for name, (fit_s, predict_s, pred) in rows:
            rmse = float(np.sqrt(np.mean((pred - y_test) ** 2)))
            print(f"{n:>7} {name:<30} {fit_s:>8.3f} {1e6 * fit_s / n:>10.1f} {predict_s:>10.4f} "
                  f"{rmse:>10.4f} {kav_fit / fit_s:>19.2f}")


if __name__ == "__main__":
    main()
