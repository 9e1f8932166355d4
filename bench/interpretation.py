"""Time the interpretation methods of KAV on a 10-epoch model, for 10^4 and 10^5 rows of data.

The model is fitted once on 10^5 rows of Friedman #1 style data with 10 features; each method
then runs on the first n rows. Every method is linear in the rows it reads, so the x10 column
should stay near 10, and the per-row cost near constant. The first-order partial-dependence
functions of all features come from one pass per stage; the last line times the same result
built from p single-feature partial-dependence calls instead (p passes).

Then the exact Shapley values (kav.shapley) of 10^4 rows x 10 features of a 20-stage model,
against the marginal background of the 10^4 training rows and against a joint background of
100 rows, beside the shap package's model-agnostic exact explainer on `model.predict` with the
same 100 rows (2^10 coalitions x 100 rows of predictions per explained row, so it runs on a
subset of the rows and its time for all of them is extrapolated), with the largest difference.
"""
import time

import numpy as np

from common import friedman1, best_time
from kav import KAV, shapley

N_FEATURES = 10
EPOCHS = 10
SIZES = (10_000, 100_000)
N_OBS = 100  # evaluation points of the partial-dependence functions
M_RANGE = 50  # range values of the ICE curves
SHAPLEY_ROWS = 10_000
SHAPLEY_EPOCHS = 20
JOINT_BACKGROUND = 100
SHAP_ROWS = 20  # rows the shap package explains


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
    shapley_values()


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return result, time.perf_counter() - start


def shapley_values():
    rng = np.random.default_rng(1)
    x, y = friedman1(SHAPLEY_ROWS, rng, N_FEATURES)
    model, _ = KAV.fit(x, y, epochs=SHAPLEY_EPOCHS, verbosity=0)
    background = x[:JOINT_BACKGROUND]
    prediction = model.predict(x)
    print(f"\nExact Shapley values: {SHAPLEY_ROWS} rows x {N_FEATURES} features, "
          f"{len(model.stage_predictors)}-stage model fitted on them")
    print(f"{'background':<42} {'seconds':>8} {'max |sum(phi) - (f - E[f])|':>28}")
    runs = [
        (f"marginal ({SHAPLEY_ROWS} training rows)", "marginal", x, False),
        (f"joint ({JOINT_BACKGROUND} rows)", "joint", background, False),
        (f"marginal, interaction values (n x p x p)", "marginal", x, True),
    ]
    joint = None
    for label, mode, rows, interactions in runs:
        explain = (shapley.shap_interaction_values if interactions else shapley.shap_values)
        values, seconds = timed(lambda: explain(model, x, rows, mode=mode))
        if interactions:
            values = values.sum(axis=2)
        gap = prediction - shapley.expected_value(model, rows, mode=mode) - values.sum(axis=1)
        print(f"{label:<42} {seconds:>8.2f} {np.abs(gap).max():>28.2e}")
        if mode == "joint":
            joint = values

    try:
        import shap
    except ImportError:
        print("(the shap package is not installed: no comparison)")
        return
    explainer = shap.explainers.Exact(
        model.predict, shap.maskers.Independent(background, max_samples=JOINT_BACKGROUND))
    explainer(x[:1], silent=True)  # its first call compiles (numba) for ~10 s; not counted
    theirs, seconds = timed(lambda: explainer(x[:SHAP_ROWS], silent=True))
    difference = np.abs(theirs.values - joint[:SHAP_ROWS]).max()
    print(f"shap {shap.__version__} Exact explainer, joint ({JOINT_BACKGROUND} rows), "
          f"{SHAP_ROWS} rows: {seconds:.2f} s (~{seconds * SHAPLEY_ROWS / SHAP_ROWS:.0f} s "
          f"for {SHAPLEY_ROWS} rows); largest |difference| from ours: {difference:.2e} "
          f"(predictions span {np.ptp(prediction):.1f})")


if __name__ == "__main__":
    main()
