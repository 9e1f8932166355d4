"""Cross-validated sweep of KAVRegressor's parameters on the training splits of the suite.

Only the training split of every data set of bench/datasets.py is used (the test splits
are left for bench/accuracy.py). A training split larger than `--max-rows` rows is
subsampled once, with a fixed seed, to that many rows; on those rows 3-fold
cross-validation (fixed folds) gives the CV RMSE of a configuration, and HGBR (its
defaults) on the same folds gives the reference. A configuration is scored by

- `rmse`: the geometric mean over the data sets of (KAV CV RMSE / HGBR CV RMSE);
- `cpu`: the geometric mean over the data sets of the processor seconds of one KAV fit
  (process time, so that other work on the machine does not distort it; run with
  OMP_NUM_THREADS=1 so it is the total work).

The sweep is a sequence of rounds (`ROUNDS`); each round varies one or two parameters
around the current best configuration, and a last round (`DECAY_SCALES`) replaces the fixed
`decay` of the winner by one that follows the number of training rows. The round's winner is the configuration of
the best `rmse`, unless one whose `rmse` is within `--tolerance` (relative) of it needs
at most 90 % of its cpu time: then the cheapest such configuration wins. Every
evaluation is appended to `--cache` (JSON lines) and reused when the same configuration
comes up again (with the same `--max-rows`), so an interrupted sweep resumes where it
stopped and a finished one prints its tables again at once.

`--binned` runs the study of the binned engine instead (`BINNED_ROUNDS`, from the exact
study's winner with max_bins=255): fewer rounds, each won by the cheapest configuration within
BINNED_TOLERANCE of its best rmse, and a column of processor time against HGBR's.

`--classifier` runs the same study for KAVClassifier on the classification suite
(bench/classification_datasets.py; `CLASSIFIER_ROUNDS` from `CLASSIFIER_START`): stratified
folds, the score of a configuration the geometric mean of its CV log-loss over
HistGradientBoostingClassifier's (out-of-fold probabilities pooled), its own cache
(`sweep_classifier_cache.jsonl`), and the last round's finalists scored again on the whole
training split of the largest set.

`--subsample` runs the third study (`SUBSAMPLE_ROUNDS`, from the binned study's winner), made
after the stage weights' least squares stopped growing with the epochs and row subsampling
came: its rounds on the suite as the binned study's, then the rule of `subsample="auto"` (every
row up to `auto_rows` rows, and `auto_share` of those beyond) on the whole training splits of
the largest sets and of Friedman #1 at 10^6 rows, where subsampling acts. Its evaluations go to
their own cache (`--cache` defaults to sweep_cache_subsample.jsonl): the earlier studies' fits
were made by an engine whose bits have changed since.

`--auto-rule` runs the fourth study (`AUTO_RULE_RULES`, from the third study's winner on the
suite: 8 trees, each on half the rows): rules of `subsample="auto"` that draw a share of the
rows of small sets as well, on the suite and on the largest sets, the finalists with more seeds.

    OMP_NUM_THREADS=1 nice -n 10 python bench/sweep.py [--binned | --classifier | --subsample |
                                                        --auto-rule]
"""
from __future__ import annotations

import argparse
import contextlib
import itertools
import json
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import classification_datasets  # noqa: E402
from datasets import SUITE, load  # noqa: E402

FOLDS = 3
FOLD_SEED = 7
SUBSAMPLE_SEED = 11

# The configuration the sweep starts from: the defaults of KAV.fit (10 epochs).
START = dict(epochs=10, n_iter=10, n_trees=10, decay=1.0, alpha_per_sample=0.0,
             min_interval_samples=1, tilt_rho_per_sample=0.0, split_strategy="random",
             max_bins=None)

# Each round: a name and the grid of the parameters it varies (the others stay at the
# current best). Values of tilt_rho_per_sample scale like those of alpha_per_sample:
# tilt_rho = tilt_rho_per_sample * n * var(y).
ROUNDS = [
    ("alpha", {"alpha_per_sample": [0.0, 1e-6, 1e-5, 3e-5, 1e-4, 3e-4, 1e-3, 1e-2]}),
    ("tilt_rho", {"tilt_rho_per_sample": [0.0, 1e-5, 1e-4, 1e-3, 1e-2]}),
    ("split strategy", {"split_strategy": ["random", "best_split", "top_k"]}),
    ("min_interval_samples", {"min_interval_samples": [1, 3, 10, 30, 100]}),
    ("epochs x n_iter", {"epochs": [10, 20, 40], "n_iter": [5, 10, 20, 40]}),
    ("n_trees", {"n_trees": [3, 5, 10, 20]}),
    ("decay", {"decay": [0.8, 0.9, 1.0, 1.1]}),
    ("alpha again", {"alpha_per_sample": [1e-5, 3e-5, 1e-4, 3e-4, 1e-3]}),
    ("n_iter x decay", {"n_iter": [20, 30, 40], "decay": [0.7, 0.8, 0.9]}),
    ("epochs again", {"epochs": [7, 10, 15, 20]}),
    ("alpha, third pass", {"alpha_per_sample": [1e-5, 3e-5, 1e-4]}),
    ("min_interval_samples again", {"min_interval_samples": [1, 3, 10, 30]}),
    ("epochs x decay", {"epochs": [10, 15, 20], "decay": [0.7, 0.8]}),
]
NOISE_SEEDS = (43, 44)  # the winner refitted with other seeds: the noise of the scores
# Subsampling hides what the largest sets gain from more capacity. The configurations of
# the last round within FINALIST_TOLERANCE of its best are therefore also scored on the
# whole training splits of the largest sets (a fixed 80/20 holdout inside each), and the
# final winner is chosen among them by the same rule as a round's.
LARGE_SETS = ("cps1988", "diamonds", "friedman1_1e5")
FINALIST_TOLERANCE = 0.005
CHEAPER = 0.9  # a configuration is cheaper when it needs at most 90 % of the cpu time
# The last round: decay = 1 - (decay_scale / n) ** (1/3) for a fit to n rows (None keeps the
# fixed decay), so that the total split budget n_iter / (1 - decay) grows like n ** (1/3).
# decay_scale 80 gives the winner's 0.8 at 10 000 rows.
DECAY_SCALES = (None, 30, 80, 200)


# The study of the binned engine (--binned) starts from the winner of the exact engine's study
# run with max_bins=255. Its cost at large n is the lever: the trees' work grows with n_trees
# x the rows every split changes, the stage weights' least squares (an SVD of n x 2*epochs,
# solved after every epoch) with n x epochs**3. Each round's winner is the cheapest
# configuration within BINNED_TOLERANCE of its best rmse; the last round is also scored on the
# whole training splits of the largest sets, where the cost of a large n shows.
BINNED_START = dict(epochs=20, n_iter=40, n_trees=10, decay_scale=80, alpha_per_sample=3e-5,
                    min_interval_samples=10, tilt_rho_per_sample=0.0, split_strategy="random",
                    max_bins=255)
BINNED_ROUNDS = [
    ("the start", {"epochs": [20]}),
    ("n_trees x n_iter at 10 epochs", {"epochs": [10], "n_trees": [2, 3, 5],
                                       "n_iter": [40, 80, 120]}),
    ("epochs", {"epochs": [6, 8, 10, 14]}),
]
BINNED_TOLERANCE = 0.005

# The classifier's study: its binned engine from the start, fixed epochs (early stopping is
# measured apart), the rounds varying what decides the trees' size and number and the penalty.
CLASSIFIER_START = dict(epochs=30, n_iter=10, n_trees=5, decay=1.0, alpha_per_sample=3e-5,
                        min_interval_samples=10, max_bins=255)
CLASSIFIER_ROUNDS = [
    ("epochs x n_iter", {"epochs": [10, 20, 40], "n_iter": [5, 10, 20, 40]}),
    ("alpha", {"alpha_per_sample": [1e-5, 3e-5, 1e-4, 3e-4, 1e-3]}),
    ("n_trees", {"n_trees": [3, 5, 10]}),
    ("min_interval_samples", {"min_interval_samples": [3, 10, 30]}),
    ("decay", {"decay": [0.9, 0.95, 1.0]}),
    ("epochs again", {"epochs": [15, 20, 30, 40, 60]}),
    ("subsample", {"subsample": ["auto", 0.5, 0.25]}),
    ("n_trees x epochs", {"n_trees": [3, 5], "epochs": [30, 40]}),
]
CLASSIFIER_LARGE_SETS = ("diamonds_cut",)


class Task:
    """What the study fits and how it scores: regression (KAVRegressor against HGBR, CV RMSE)
    or classification (KAVClassifier against HGBC, CV log-loss)."""

    def __init__(self, classifier):
        self.classifier = classifier
        self.metric = "logloss" if classifier else "rmse"
        self.load = classification_datasets.load if classifier else load

    def folds(self, x, y):
        from sklearn.model_selection import KFold, StratifiedKFold

        kind = StratifiedKFold if self.classifier else KFold
        return list(kind(FOLDS, shuffle=True, random_state=FOLD_SEED).split(x, y))

    def reference(self):
        from sklearn.ensemble import (HistGradientBoostingClassifier,
                                      HistGradientBoostingRegressor)
        return (HistGradientBoostingClassifier() if self.classifier
                else HistGradientBoostingRegressor())

    def pooled_score(self, estimators_and_tests, x, y):
        """The score of the out-of-fold predictions pooled over the folds."""
        if not self.classifier:
            errors = [estimator.predict(x[test]) - y[test]
                      for estimator, test in estimators_and_tests]
            return float(np.sqrt(np.mean(np.concatenate(errors) ** 2)))
        from sklearn.metrics import log_loss

        classes = np.unique(y)
        scored = np.concatenate([test for _, test in estimators_and_tests])
        probability = np.zeros((len(y), len(classes)))
        for estimator, test in estimators_and_tests:
            columns = np.searchsorted(classes, estimator.classes_)
            probability[np.ix_(test, columns)] = estimator.predict_proba(x[test])
        return float(log_loss(y[scored], probability[scored], labels=classes))

# The third study (--subsample) starts from the binned study's winner, every tree on every row.
# Epochs cost what their trees cost now, so more, cheaper epochs are tried; the rounds on the
# suite (at most --max-rows rows per set, where "auto" keeps every row) choose the capacity, the
# last round the rule of "auto" on the largest training splits (SUBSAMPLE_LARGE_SETS).
SUBSAMPLE_START = dict(BINNED_START, epochs=10, n_iter=80, n_trees=5, subsample=None)
SUBSAMPLE_ROUNDS = [
    ("epochs x n_iter", {"epochs": [10, 20, 40], "n_iter": [40, 80, 120]}),
    ("n_trees x subsample", {"n_trees": [3, 5, 8], "subsample": [None, 0.7, 0.5]}),
    ("alpha x min_interval_samples", {"alpha_per_sample": [1e-5, 3e-5, 1e-4],
                                      "min_interval_samples": [3, 10, 30]}),
    ("decay_scale", {"decay_scale": [40, 80, 160]}),
]
SUBSAMPLE_LARGE_SETS = ("cps1988", "diamonds", "friedman1_1e5", "friedman1_1e6")
# The rule of subsample="auto" for a fit to n rows: every row up to auto_rows rows, and
# auto_share of the rows beyond them (None: every row).
AUTO_RULES = [(None, None), (20_000, 0.5), (20_000, 0.25), (20_000, 0.1), (50_000, 0.25),
              (50_000, 0.1)]
# The fourth study (--auto-rule) starts from the third study's winner on the suite (8 trees,
# each on half the rows) and tries rules of "auto" that draw a share of the rows of small sets
# as well: auto_below of the first auto_rows rows and auto_share of the rows beyond them.
AUTO_RULE_START = dict(SUBSAMPLE_START, n_trees=8, subsample=None)
AUTO_RULE_RULES = [(0.5, 20_000, 0.1), (0.5, 20_000, 0.05), (0.5, 40_000, 0.1),
                   (0.5, 40_000, 0.15), (0.5, 40_000, 0.05), (0.5, 60_000, 0.1),
                   (0.7, 20_000, 0.1), (0.7, 40_000, 0.05), (0.625, 20_000, 0.15),
                   (0.625, 40_000, 0.15)]
AUTO_RULE_FINALISTS = [(0.5, 40_000, 0.1), (0.5, 40_000, 0.15), (0.625, 20_000, 0.15),
                       (0.625, 40_000, 0.15)]


def key_of(config):
    return json.dumps({k: v for k, v in config.items() if v is not None}, sort_keys=True)


class Suite:
    """The CV folds of every data set's (subsampled) training split, and HGBR's CV RMSE."""

    def __init__(self, max_rows, names, holdout=False, task=Task(False)):
        self.task = task
        self.max_rows = "full-holdout" if holdout else max_rows
        self.sets = {}
        for name in names:
            split = task.load(name)
            x, y = split.x_train, split.y_train
            if holdout:
                order = np.random.default_rng(SUBSAMPLE_SEED).permutation(len(y))
                cut = int(0.8 * len(y))
                folds = [(order[:cut], order[cut:])]
            else:
                if len(y) > max_rows:
                    keep = np.random.default_rng(SUBSAMPLE_SEED).permutation(len(y))
                    x, y = x[keep[:max_rows]], y[keep[:max_rows]]
                folds = task.folds(x, y)
            self.sets[name] = (x, y, folds)

    def cv(self, make):
        """Per data set: (the task's score of the pooled out-of-fold predictions, mean cpu
        s)."""
        out = {}
        for name, (x, y, folds) in self.sets.items():
            fitted = []
            cpu = 0.0
            for train, test in folds:
                estimator = make()
                start = time.process_time()
                estimator.fit(x[train], y[train])
                cpu += time.process_time() - start
                fitted.append((estimator, test))
            out[name] = (self.task.pooled_score(fitted, x, y), cpu / len(folds))
        return out


def make_kav(config, classifier=False):
    if classifier:
        from kav import KAVClassifier

        config = dict(config)
        config.setdefault("early_stopping", False)
        return lambda: KAVClassifier(verbosity=0, **config)
    from kav import KAVRegressor

    config = dict(config)
    rho = config.pop("tilt_rho_per_sample")
    decay_scale = config.pop("decay_scale", None)
    if decay_scale is not None:
        config["decay"] = "auto"
    auto_rows, auto_share = config.pop("auto_rows", None), config.pop("auto_share", None)
    auto_below = config.pop("auto_below", None)

    class Swept(KAVRegressor):
        # tilt_rho scaled like alpha_per_sample (the sweep's own form, see ROUNDS), the decay
        # rule with the round's decay_scale (see DECAY_SCALES), and the rule of "auto" as the
        # round's (see AUTO_RULES).
        def fit(self, X, y):
            self.tilt_rho = rho * len(y) * float(np.var(y))
            if auto_below is not None:
                n = len(y)
                rows = (round(auto_below * min(n, auto_rows))
                        + round(auto_share * max(0, n - auto_rows)))
                self.subsample = rows if rows < n else None
            elif auto_rows is not None and len(y) > auto_rows:
                self.subsample = auto_rows + round(auto_share * (len(y) - auto_rows))
            with decay_scale_set(decay_scale):
                return super().fit(X, y)

    # The configurations compare fixed numbers of epochs; early stopping is measured apart.
    config.setdefault("early_stopping", False)
    return lambda: Swept(verbosity=0, **config)


@contextlib.contextmanager
def decay_scale_set(scale):
    """decay="auto" with `scale` in place of the estimator's DECAY_SCALE."""
    from kav.estimator import _base as estimator

    kept = estimator.DECAY_SCALE
    estimator.DECAY_SCALE = kept if scale is None else scale
    try:
        yield
    finally:
        estimator.DECAY_SCALE = kept


def geometric_mean(values):
    return float(np.exp(np.mean(np.log(list(values)))))


class Study:
    def __init__(self, suite, cache_path, cpu_against_hgbr=False):
        self.suite = suite
        self.cpu_against_hgbr = cpu_against_hgbr  # print the column cpu/HGBR
        self.cache_path = cache_path
        self.cache = {}
        if os.path.exists(cache_path):
            with open(cache_path) as handle:
                for line in handle:
                    entry = json.loads(line)
                    if entry["max_rows"] == suite.max_rows:
                        self.cache[entry["key"]] = entry["per_set"]
        self.reference = self._evaluate("HGBC" if suite.task.classifier else "HGBR",
                                        suite.task.reference)

    def _evaluate(self, key, make):
        if key not in self.cache or set(self.cache[key]) != set(self.suite.sets):
            per_set = self.suite.cv(make)
            self.cache[key] = per_set
            with open(self.cache_path, "a") as handle:
                handle.write(json.dumps({"max_rows": self.suite.max_rows, "key": key,
                                         "per_set": per_set}) + "\n")
        return self.cache[key]

    def score(self, config):
        per_set = self._evaluate(key_of(config), make_kav(config, self.suite.task.classifier))
        rmse = geometric_mean(per_set[n][0] / self.reference[n][0] for n in per_set)
        cpu = geometric_mean(per_set[n][1] for n in per_set)
        return rmse, cpu, per_set

    def cpu_ratio(self, per_set):
        """The geometric mean over the data sets of KAV's cpu s / HGBR's."""
        return geometric_mean(per_set[n][1] / self.reference[n][1] for n in per_set)

    def run(self, start, rounds, pick):
        """The rounds from `start`, each won by pick(rows); returns the winner and the last
        round's rows."""
        best, rows = dict(start), []
        for name, grid in rounds:
            names = list(grid)
            rows = []
            for values in itertools.product(*(grid[n] for n in names)):
                config = dict(best, **dict(zip(names, values)))
                rmse, cpu, per_set = self.score(config)
                rows.append((config, rmse, cpu, per_set))
            best = pick(rows)
            self.print_round(name, names, rows, best)
        return best, rows

    def final(self, rows, pick, names, title):
        """Scores the finalists of `rows` with this study's suite and returns the winner."""
        top = min(r[1] for r in rows)
        finalists = [r[0] for r in rows if r[1] <= top * (1 + FINALIST_TOLERANCE)]
        scored = [(config, *self.score(config)) for config in finalists]
        best = pick(scored)
        self.print_round(title, names, scored, best)
        return best

    def print_round(self, name, names, rows, winner):
        short = {n: n[:8] for n in self.suite.sets}
        print(f"\n## {name}")
        head = " ".join(f"{n:>20}" for n in names)
        against = f" {'cpu/HGBR':>8}" if self.cpu_against_hgbr else ""
        print(f"{head} {self.suite.task.metric:>7} {'cpu s':>7}{against}  "
              + " ".join(f"{short[n]:>8}" for n in short))
        for config, rmse, cpu, per_set in rows:
            mark = " <" if config is winner else ""
            cells = " ".join(f"{str(config.get(n)):>20}" for n in names)
            ratios = " ".join(f"{per_set[n][0] / self.reference[n][0]:>8.4f}" for n in short)
            against = f" {self.cpu_ratio(per_set):>8.2f}" if self.cpu_against_hgbr else ""
            print(f"{cells} {rmse:>7.4f} {cpu:>7.3f}{against}  {ratios}{mark}", flush=True)


def choose(rows, tolerance):
    """The best rmse, or the cheapest configuration within tolerance if clearly cheaper."""
    top = min(rows, key=lambda r: r[1])
    close = [r for r in rows if r[1] <= top[1] * (1 + tolerance)]
    cheapest = min(close, key=lambda r: r[2])
    return (cheapest if cheapest[2] <= CHEAPER * top[2] else top)[0]


def cheapest_close(rows):
    """The binned study's pick: the cheapest configuration within BINNED_TOLERANCE of the best
    rmse."""
    top = min(r[1] for r in rows)
    return min((r for r in rows if r[1] <= top * (1 + BINNED_TOLERANCE)), key=lambda r: r[2])[0]


def binned_study(args):
    """The rounds of BINNED_ROUNDS, then the last round on the whole training splits of the
    largest sets; returns the winner."""
    study = Study(Suite(args.max_rows, args.sets), args.cache, cpu_against_hgbr=True)
    best, last_round = study.run(BINNED_START, BINNED_ROUNDS, cheapest_close)
    large = Study(Suite(None, [n for n in LARGE_SETS if n in args.sets], holdout=True),
                  args.cache, cpu_against_hgbr=True)
    names = list(BINNED_ROUNDS[-1][1])
    large.print_round("the start and the last round on the whole training splits of the "
                      "largest sets", names,
                      [(config, *large.score(config))
                       for config in [BINNED_START] + [row[0] for row in last_round]], None)
    best = large.final(last_round, cheapest_close, names,
                       "its finalists on the whole training splits of the largest sets")
    print("\nwinner:", json.dumps(best))
    return best


def print_early_stopping(best, studies):
    """The winner with early stopping set, scored by every (name, study, setting)."""
    for name, evaluated, setting in studies:
        score, cpu, per_set = evaluated.score(dict(best, early_stopping=setting))
        ratios = " ".join(f"{n[:8]} {per_set[n][0] / evaluated.reference[n][0]:.4f}"
                          for n in per_set)
        print(f"with early_stopping={setting!r} on {name}: {score:.4f} {cpu:.3f}   {ratios}")


def classifier_study(args):
    """The rounds of CLASSIFIER_ROUNDS, the winner's noise, its finalists on the largest set's
    whole training split, and early stopping measured apart; returns the winner."""
    task = Task(True)
    cache = os.path.join(os.path.dirname(__file__), "sweep_classifier_cache.jsonl")
    names = list(classification_datasets.SUITE)
    study = Study(Suite(args.max_rows, names, task=task), cache, cpu_against_hgbr=True)

    def pick(rows):
        return choose(rows, args.tolerance)

    best, last_round = study.run(CLASSIFIER_START, CLASSIFIER_ROUNDS, pick)
    print("\nwinner of the rounds:", json.dumps(best))
    print("the same with other seeds (logloss, cpu s):")
    for seed in NOISE_SEEDS:
        score, cpu, _ = study.score(dict(best, seed=seed))
        print(f"  seed {seed}: {score:.4f} {cpu:.3f}", flush=True)
    large = Study(Suite(None, CLASSIFIER_LARGE_SETS, holdout=True, task=task), cache,
                  cpu_against_hgbr=True)
    best = large.final(last_round, pick, list(CLASSIFIER_ROUNDS[-1][1]),
                       "finalists on the whole training split of the largest set")
    print("\nwinner:", json.dumps(best))
    print_early_stopping(best, (("the largest set", large, "auto"), ("the suite", study, True)))
    return best


def subsample_study(args):
    """The rounds of SUBSAMPLE_ROUNDS on the suite, then the rule of "auto" (AUTO_RULES) on the
    whole training splits of SUBSAMPLE_LARGE_SETS; returns the winner."""
    study = Study(Suite(args.max_rows, args.sets), args.cache, cpu_against_hgbr=True)
    best, _ = study.run(SUBSAMPLE_START, SUBSAMPLE_ROUNDS, cheapest_close)
    print("\nwinner of the rounds on the suite:", json.dumps(best))
    large = Study(Suite(None, SUBSAMPLE_LARGE_SETS, holdout=True), args.cache,
                  cpu_against_hgbr=True)
    rows = [(config, *large.score(config))
            for config in (dict(best, auto_rows=rows, auto_share=share)
                           for rows, share in AUTO_RULES)]
    best = cheapest_close(rows)
    large.print_round('the rule of subsample="auto" on the whole training splits of the '
                      "largest sets", ["auto_rows", "auto_share"], rows, best)
    print("\nwinner:", json.dumps(best))
    return best


def auto_rule_study(args):
    """The rules of AUTO_RULE_RULES with AUTO_RULE_START against today's defaults on the suite
    and on the whole training splits of SUBSAMPLE_LARGE_SETS, then today's defaults and the
    finalists (AUTO_RULE_FINALISTS) with the seeds of NOISE_SEEDS as well: one seed moves a
    score by more than the rules differ."""
    today = dict(SUBSAMPLE_START, auto_rows=20_000, auto_share=0.25)

    def rule(below, rows, share):
        return dict(AUTO_RULE_START, auto_below=below, auto_rows=rows, auto_share=share)

    names = ["n_trees", "auto_below", "auto_rows", "auto_share"]
    suite = Study(Suite(args.max_rows, args.sets), args.cache, cpu_against_hgbr=True)
    large = Study(Suite(None, SUBSAMPLE_LARGE_SETS, holdout=True), args.cache,
                  cpu_against_hgbr=True)
    studies = (("the suite", suite), ("the whole training splits of the largest sets", large))
    for title, study in studies:
        rows = [(config, *study.score(config))
                for config in [today] + [rule(*r) for r in AUTO_RULE_RULES]]
        study.print_round(f"today's defaults and the rules of \"auto\" on {title}", names,
                          rows, None)
    finalists = [today] + [rule(*r) for r in AUTO_RULE_FINALISTS]
    for title, study in studies:
        print(f"\n## the mean over the seeds 42 (the default), {', '.join(map(str, NOISE_SEEDS))}"
              f" on {title}")
        for config in finalists:
            scores = [study.score(config)] + [study.score(dict(config, seed=seed))
                                              for seed in NOISE_SEEDS]
            cells = " ".join(f"{str(config.get(n)):>10}" for n in names)
            each = " ".join(f"{score[0]:.4f}" for score in scores)
            print(f"{cells}  rmse {np.mean([s[0] for s in scores]):.4f} ({each})"
                  f"  cpu s {np.mean([s[1] for s in scores]):.3f}", flush=True)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--max-rows", type=int, default=12_000)
    parser.add_argument("--tolerance", type=float, default=0.003)
    parser.add_argument("--cache", default=os.path.join(os.path.dirname(__file__),
                                                        "sweep_cache.jsonl"))
    parser.add_argument("--sets", nargs="+", choices=SUITE, default=list(SUITE))
    parser.add_argument("--binned", action="store_true",
                        help="the study of the binned engine (BINNED_ROUNDS)")
    parser.add_argument("--classifier", action="store_true",
                        help="the study of KAVClassifier (CLASSIFIER_ROUNDS)")
    parser.add_argument("--subsample", action="store_true",
                        help="the study of row subsampling (SUBSAMPLE_ROUNDS, AUTO_RULES)")
    parser.add_argument("--auto-rule", action="store_true",
                        help="the study of the rule of subsample=\"auto\" (AUTO_RULE_RULES)")
    args = parser.parse_args(argv)
    if args.auto_rule:
        if args.cache == parser.get_default("cache"):
            args.cache = os.path.join(os.path.dirname(__file__), "sweep_cache_subsample.jsonl")
        auto_rule_study(args)
        return
    if args.subsample:
        if args.cache == parser.get_default("cache"):
            args.cache = os.path.join(os.path.dirname(__file__), "sweep_cache_subsample.jsonl")
        subsample_study(args)
        return
    if args.binned:
        binned_study(args)
        return
    if args.classifier:
        classifier_study(args)
        return
    study = Study(Suite(args.max_rows, args.sets), args.cache)
    best, last_round = study.run(START, ROUNDS, lambda rows: choose(rows, args.tolerance))
    print("\nwinner of the rounds:", json.dumps(best))
    print("the same with other seeds (rmse, cpu s):")
    for seed in NOISE_SEEDS:
        rmse, cpu, _ = study.score(dict(best, seed=seed))
        print(f"  seed {seed}: {rmse:.4f} {cpu:.3f}", flush=True)
    large = Study(Suite(None, [n for n in LARGE_SETS if n in args.sets], holdout=True),
                  args.cache)
    names = list(ROUNDS[-1][1])
    best = large.final(last_round, lambda rows: choose(rows, args.tolerance), names,
                       "finalists on the whole training splits of the largest sets")
    print("\nwinner of the fixed decays:", json.dumps(best))

    rows = [(config, *study.score(config))
            for config in (dict(best, decay_scale=scale) for scale in DECAY_SCALES)]
    study.print_round("decay by the number of rows", ["decay_scale"], rows,
                      choose(rows, args.tolerance))
    large.print_round("the same on the whole training splits of the largest sets",
                      ["decay_scale"], [(config, *large.score(config)) for config, *_ in rows],
                      None)
    best = large.final(rows, lambda rows: choose(rows, args.tolerance), ["decay_scale"],
                       "its finalists on the whole training splits of the largest sets")
    print("\nwinner:", json.dumps(best))
    print("the same with other seeds on the largest sets (rmse, cpu s; per set):")
    for seed in NOISE_SEEDS:
        rmse, cpu, per_set = large.score(dict(best, seed=seed))
        ratios = " ".join(f"{n} {per_set[n][0] / large.reference[n][0]:.4f}" for n in per_set)
        print(f"  seed {seed}: {rmse:.4f} {cpu:.3f}   {ratios}", flush=True)
    # Early stopping, measured apart: "auto" is on for the largest sets only, True everywhere.
    print_early_stopping(best, (("the largest sets", large, "auto"), ("the suite", study, True)))


if __name__ == "__main__":
    main()
