"""Time the interpretation methods of KAV on a 10-epoch model, for 10^4 and 10^5 rows of data.

The model is fitted once on 10^5 rows of Friedman #1 style data with 10 features; each method
then runs on the first n rows. Every method is linear in the rows it reads, so the x10 column
should stay near 10, and the per-row cost near constant. The first-order partial-dependence
functions of all features come from one pass per stage; the last line times the same result
built from p single-feature partial-dependence calls instead (p passes).
"""
import time

import numpy as np

from common import friedman1, best_time
from kav import KAV

N_FEATURES = 10
EPOCHS = 10
SIZES = (10_000, 100_000)
N_OBS = 100  # evaluation points of the partial-dependence functions
M_RANGE = 50  # range values of the ICE curves


def main():
    rng = np.random.default_rng(0)
    x, y = friedman1(max(SIZES), rng, N_FEATURES)
    start = time.perf_counter()
    model, _ = KAV.fit(x, y, epochs=EPOCHS, verbosity=0)
    fit_seconds = time.perf_counter() - start
    stages = len(model.stage_predictors)
    print(f"model: {stages} stages fitted on {len(x)} rows x {N_FEATURES} features "
          f"in {fit_seconds:.1f} s")
    print(f"PD/first-order: {N_OBS} evaluation rows; ICE: n/100 observations x {M_RANGE} "
          f"range values\n")

    values = x[:N_OBS]
    x_range = np.linspace(0.0, 1.0, M_RANGE)
    methods = [
        ("compute_per_stage_feature_importance", "n*p",
         lambda d: model.compute_per_stage_feature_importance(d)),
        ("compute_aggregated_feature_importance", "n*p",
         lambda d: model.compute_aggregated_feature_importance(d)),
        ("compute_combined_feature_importance", "n*p",
         lambda d: model.compute_combined_feature_importance(d)),
        ("compute_partial_dependence_function S=[0,1]", "n*p",
         lambda d: model.compute_partial_dependence_function([0, 1], values[:, :2], d)),
        ("compute_first_order_partial_dependence_functions", "n*p",
         lambda d: model.compute_first_order_partial_dependence_functions(values, d)),
        ("compute_ice_curves f=0", "n_obs*(p+m)",
         lambda d: model.compute_ice_curves(d[:len(d) // 100], 0, x_range, d)),
        ("(reference: p x compute_partial_dependence_function)", "n*p^2",
         lambda d: [model.compute_partial_dependence_function([j], values[:, [j]], d)
                    for j in range(N_FEATURES)]),
    ]

    width = max(len(name) for name, _, _ in methods)
    head = " ".join(f"{f'n={n} (ms)':>14}" for n in SIZES)
    print(f"{'method':<{width}} {'cost/stage':>11} {head} {'x10':>6} {'ns/(row*stage)':>15}")
    for name, cost, fn in methods:
        seconds = [best_time(lambda: fn(x[:n])) for n in SIZES]
        cells = " ".join(f"{1e3 * s:>14.2f}" for s in seconds)
        growth = seconds[-1] / seconds[0]
        per_row = 1e9 * seconds[-1] / (SIZES[-1] * stages)
        print(f"{name:<{width}} {cost:>11} {cells} {growth:>6.1f} {per_row:>15.1f}")
    print("\nx10 = time at the largest n over time at the smallest. Values a little above 10")
    print("come from the data (8 MB at n=10^5, read column by column for the importances) and")
    print("the ICE result (n_obs*m*2*stages floats) no longer fitting in the caches.")


if __name__ == "__main__":
    main()
