"""How KAVRegressor cuts categorical features: a diagnosis and a cross-validated study.

    python bench/categorical_study.py diagnose [--sets ...]     # what the fitted models cut
    python bench/categorical_study.py cv --label L [--configs ...] [--sets ...]
    python bench/categorical_study.py table [--baseline LABEL:CONFIG]

Training splits only (the test splits are left to `accuracy.py --categorical`).

`diagnose` fits `KAVRegressor()` once on each set's training split and prints, per stage and
categorical feature, the intervals of the stage's trees (mean and largest over its trees, and
the stage's union grid), the categories present, and how far the stage's category order moved
from the previous stage's (Spearman's rank correlation of the categories' positions).

`cv` scores configurations by 3-fold cross-validation repeated with 5 shuffles (15 fits per set
and configuration), one thread, and appends every set's mean CV RMSE and processor seconds per
fit to `categorical_study_cache.jsonl` under the build's `--label` (a build differs from
another in its category cuts; the label says how). A configuration is `default` (KAVRegressor()
at its defaults), `codes` (the categories as ordinal codes, sorted labels), `onehot` (one 0/1
column per category: every category can be an interval of its own), `hgbr` (the peer,
HistGradientBoostingRegressor(categorical_features="from_dtype")), `hgbr-codes` (the peer on
the ordinal codes), or estimator parameters
as `name=value` joined by `,` (e.g. `split_try=30`). `table` prints every cached row with the
geometric mean over the sets it was scored on of its CV RMSE's ratio to the baseline row's,
and then every build
scored with the three seeds of `SEEDS` by its mean over them against the baseline build's.
"""
import argparse
import json
import os
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from datasets import CATEGORICAL_SUITE, load  # noqa: E402

CACHE = Path(__file__).resolve().parent / "categorical_study_cache.jsonl"
MANY_LEVELS = ("loans", "hotel_rates", "flights")
FOLDS, SHUFFLES = 3, 5
# The estimator seeds a build is scored with to see its noise.
SEEDS = ("default", "seed=1", "seed=2")


def categorical_columns(frame):
    return [c for c in frame.columns if str(frame[c].dtype) == "category"]


def as_codes(frame):
    out = frame.copy()
    for c in categorical_columns(frame):
        codes = out[c].cat.codes.to_numpy(dtype=np.float64)
        codes[codes < 0] = np.nan
        out[c] = codes
    return out.to_numpy(dtype=np.float64)


def as_onehot(frame):
    import pandas as pd

    columns = categorical_columns(frame)
    numeric = frame.drop(columns=columns).to_numpy(dtype=np.float64)
    parts = [numeric]
    for c in columns:
        parts.append(pd.get_dummies(frame[c], dummy_na=False).to_numpy(dtype=np.float64))
    return np.column_stack(parts)


def estimator_for(config):
    """(make estimator, transform of the data frame) of a configuration."""
    from kav import KAVRegressor

    if config == "hgbr":
        from sklearn.ensemble import HistGradientBoostingRegressor

        return (lambda: HistGradientBoostingRegressor(categorical_features="from_dtype"),
                lambda frame: frame)
    if config == "hgbr-codes":
        from sklearn.ensemble import HistGradientBoostingRegressor

        return lambda: HistGradientBoostingRegressor(categorical_features=None), as_codes
    if config == "codes":
        return lambda: KAVRegressor(verbosity=0), as_codes
    if config == "onehot":
        return lambda: KAVRegressor(verbosity=0, categorical_features=None), as_onehot
    params = {}
    if config != "default":
        for item in config.split(","):
            name, value = item.split("=")
            params[name] = json.loads(value)
    return lambda: KAVRegressor(verbosity=0, **params), lambda frame: frame


def cv_score(split, config):
    from sklearn.model_selection import KFold

    make, transform = estimator_for(config)
    x = transform(split.x_train)
    y = split.y_train
    rmses, seconds = [], []
    for shuffle in range(SHUFFLES):
        for train, test in KFold(FOLDS, shuffle=True, random_state=shuffle).split(y):
            take = (lambda rows: x.iloc[rows]) if hasattr(x, "iloc") else (lambda rows: x[rows])
            estimator = make()
            start = time.process_time()
            estimator.fit(take(train), y[train])
            seconds.append(time.process_time() - start)
            residual = estimator.predict(take(test)) - y[test]
            rmses.append(float(np.sqrt(np.mean(residual ** 2))))
    return float(np.mean(rmses)), float(np.mean(seconds))


def cv_main(args):
    for config in args.configs:
        for set_name in args.sets:
            rmse, seconds = cv_score(load(set_name, native=True), config)
            row = {"label": args.label, "config": config, "set": set_name, "rmse": rmse,
                   "cpu_s": seconds}
            with CACHE.open("a") as out:
                out.write(json.dumps(row) + "\n")
            print(f"{args.label:<12} {config:<28} {set_name:<16} {rmse:>12.6g} {seconds:>8.3f}",
                  flush=True)


def table_rows(results, base, sets):
    """One row per (build, configuration): its CV RMSE per set ("-" where it was not scored),
    the geometric mean of its ratios to `base` over the sets it was scored on, and its
    processor seconds per fit (geometric mean over the same sets)."""
    print(f"{'build':<12} {'configuration':<28} " + " ".join(f"{s:>15}" for s in sets)
          + f" {'geomean':>8} {'cpu s/fit':>9}")
    for (label, config), by_set in results.items():
        scored = [s for s in sets if s in by_set]
        ratios = [by_set[s]["rmse"] / base[s]["rmse"] for s in scored]
        cost = np.exp(np.mean([np.log(by_set[s]["cpu_s"]) for s in scored]))
        print(f"{label:<12} {config:<28} "
              + " ".join(f"{by_set[s]['rmse']:>15.6g}" if s in by_set else f"{'-':>15}"
                         for s in sets)
              + f" {np.exp(np.mean(np.log(ratios))):>8.4f} {cost:>9.3f}")


def table_main(args):
    rows = [json.loads(line) for line in CACHE.read_text().splitlines() if line.strip()]
    results = {}
    for row in rows:  # the last evaluation of a label, configuration and set counts
        results.setdefault((row["label"], row["config"]), {})[row["set"]] = row
    base_label, base_config = args.baseline.split(":", 1)
    base = results[(base_label, base_config)]
    sets = [s for s in CATEGORICAL_SUITE if s in base]
    table_rows(results, base, sets)
    # Every build scored with the seeds of SEEDS: its mean CV RMSE over them per set, against
    # the baseline build's (the seeds' spread is the noise a build's change must beat).
    averaged = {}
    for label in dict.fromkeys(label for label, _ in results):
        runs = [results.get((label, config), {}) for config in SEEDS]
        if all(all(s in run for s in sets) for run in runs):
            averaged[(label, "mean of " + " ".join(SEEDS))] = {
                s: {key: float(np.mean([run[s][key] for run in runs]))
                    for key in ("rmse", "cpu_s")} for s in sets}
    if (base_label, "mean of " + " ".join(SEEDS)) in averaged:
        print()
        table_rows(averaged, averaged[(base_label, "mean of " + " ".join(SEEDS))], sets)


def spearman(a, b):
    """Rank correlation of two orders of the same categories."""
    position = {c: k for k, c in enumerate(b)}
    ranks = np.array([position[c] for c in a], dtype=np.float64)
    if len(a) < 2:
        return 1.0
    return float(np.corrcoef(np.arange(len(a), dtype=np.float64), ranks)[0, 1])


def diagnose_main(args):
    from kav import KAVRegressor, _explain
    from kav._model_bytes import model_to_bytes

    for set_name in args.sets:
        split = load(set_name, native=True)
        estimator = KAVRegressor(verbosity=0).fit(split.x_train, split.y_train)
        model = estimator.model_
        orders = _explain.category_orders(model_to_bytes(model))
        features = [j for j, c in enumerate(estimator.is_categorical_) if c]
        print(f"{set_name}: {len(split.y_train)} training rows, {len(model.stage_predictors)} "
              f"stages; per stage and categorical feature: intervals per tree (mean, largest), "
              f"of the stage's grid, categories, rank correlation of the order with the "
              f"previous stage's")
        for j in features:
            counts = split.x_train.iloc[:, j].value_counts()
            print(f"  feature {j} ({split.x_train.columns[j]}): {len(counts)} categories, rows "
                  f"per category min {counts.min()}, median {int(counts.median())}, "
                  f"max {counts.max()}; below 10 rows: {int((counts < 10).sum())}")
            tree_means, unions, moves = [], [], []
            for s, stage in enumerate(model.stage_predictors):
                per_tree = [len(t.splits[j]) + 1 for t in stage.grid_tensors]
                unions.append(len(stage.combined_grid_tensor.splits[j]) + 1)
                tree_means.append(np.mean(per_tree))
                order = orders[s][j]
                if s > 0:
                    moves.append(spearman(orders[s - 1][j], order))
                print(f"    stage {s:>2}: {tree_means[-1]:6.1f} {max(per_tree):4d} "
                      f"{unions[-1]:5d} {len(order):5d} "
                      + (f"{moves[-1]:8.3f}" if s > 0 else ""))
            print(f"    over the stages: {np.mean(tree_means):.1f} intervals per tree, "
                  f"{np.mean(unions):.1f} in the stage's grid (stage 0: {unions[0]}), median "
                  f"rank correlation with the previous order "
                  f"{np.median(moves) if moves else float('nan'):.2f}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("mode", choices=("diagnose", "cv", "table"))
    parser.add_argument("--sets", nargs="+", default=None)
    parser.add_argument("--configs", nargs="+", default=["default"])
    parser.add_argument("--label", default="main")
    parser.add_argument("--baseline", default="main:default")
    args = parser.parse_args(argv)
    if os.environ.get("OMP_NUM_THREADS") != "1":
        print("note: studies are meant to run with OMP_NUM_THREADS=1", file=sys.stderr)
    if args.mode == "diagnose":
        args.sets = args.sets or list(MANY_LEVELS)
        diagnose_main(args)
    elif args.mode == "cv":
        args.sets = args.sets or list(CATEGORICAL_SUITE)
        cv_main(args)
    else:
        table_main(args)


if __name__ == "__main__":
    main()
