"""Held-out log-loss, ROC AUC, accuracy and fit time of KAVClassifier against
HistGradientBoostingClassifier and LightGBM on the classification suite.

For every data set of bench/classification_datasets.py it fits, on the same training rows in
the same run, `kav.KAVClassifier`, scikit-learn's HistGradientBoostingClassifier and
LightGBM's LGBMClassifier (all with their defaults; all three take the raw NaN of the data sets
with missing values), and prints each one's fit time (wall clock and processor seconds), test
log-loss, ROC AUC (one-vs-rest, macro-averaged, for more than two classes) and accuracy, and
KAV's ratios to HGBC's. At the bottom: the geometric means over the suite of the log-loss and
fit-time ratios against HGBC, for all data sets and for the binary and the multiclass ones
apart, and every binary set's ROC AUC beside HGBC's.

    python bench/classification.py
    python bench/classification.py --sets hmda credit
    python bench/classification.py --kav epochs=40 n_iter=20    # other KAVClassifier settings

The worker pools of all three libraries follow OMP_NUM_THREADS; the first line says how many
threads each used.
"""
from __future__ import annotations

import argparse
import ast
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from accuracy import geometric_mean, lightgbm_thread_count, thread_counts  # noqa: E402
from classification_datasets import BINARY, MULTICLASS, SUITE, load  # noqa: E402


def models(kav_params):
    from kav import KAVClassifier
    from lightgbm import LGBMClassifier
    from sklearn.ensemble import HistGradientBoostingClassifier

    threads = lightgbm_thread_count()
    return [
        ("KAV", lambda: KAVClassifier(**kav_params)),
        ("HGBC", lambda: HistGradientBoostingClassifier()),
        ("LightGBM", lambda: LGBMClassifier(verbose=-1, n_jobs=threads)),
    ]


def fit_and_score(make, split):
    """(fit s, cpu s, log-loss, ROC AUC, accuracy) of one estimator on one split."""
    from sklearn.metrics import accuracy_score, log_loss, roc_auc_score

    estimator = make()
    start, cpu_start = time.perf_counter(), time.process_time()
    estimator.fit(split.x_train, split.y_train)
    fit_s, cpu_s = time.perf_counter() - start, time.process_time() - cpu_start
    classes = estimator.classes_
    probability = estimator.predict_proba(split.x_test)
    loss = log_loss(split.y_test, probability, labels=classes)
    if len(classes) == 2:
        auc = roc_auc_score(split.y_test == classes[1], probability[:, 1])
    else:
        auc = roc_auc_score(split.y_test, probability, labels=classes, multi_class="ovr")
    accuracy = accuracy_score(split.y_test, classes[np.argmax(probability, axis=1)])
    return fit_s, cpu_s, loss, auc, accuracy


def parse_params(items):
    """name=value pairs (Python literals) as keyword arguments."""
    params = {}
    for item in items:
        name, _, text = item.partition("=")
        try:
            params[name] = ast.literal_eval(text)
        except (ValueError, SyntaxError):
            params[name] = text
    return params


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sets", nargs="+", choices=SUITE, default=list(SUITE),
                        help="data sets to run (default: the whole suite)")
    parser.add_argument("--kav", nargs="*", default=[], metavar="NAME=VALUE",
                        help="KAVClassifier parameters other than its defaults")
    args = parser.parse_args(argv)

    threads = thread_counts(lightgbm_thread_count())
    kav_params = dict(parse_params(args.kav), verbosity=0)
    entries = models(kav_params)
    names = [name for name, _ in entries]
    print(f"KAVClassifier({', '.join(f'{k}={v!r}' for k, v in kav_params.items())}); "
          f"{threads}")
    header = f"{'data set':<13} {'rows':>6} {'K':>2} "
    header += " ".join(f"{name + ' fit s':>12} {name + ' cpu s':>12} {name + ' logloss':>14} "
                       f"{name + ' AUC':>10} {name + ' acc':>10}" for name in names)
    header += f" {'KAV/HGBC logloss':>16} {'KAV/HGBC fit':>13}"
    print(header)
    ratios = {name: {} for name in names}
    auc = {}
    for set_name in args.sets:
        split = load(set_name)
        results = {name: fit_and_score(make, split) for name, make in entries}
        base = results["HGBC"]
        line = f"{set_name:<13} {split.n_rows:>6} {len(np.unique(split.y_train)):>2} "
        line += " ".join(f"{fit_s:>12.3f} {cpu_s:>12.3f} {loss:>14.5f} {a:>10.4f} {acc:>10.4f}"
                         for fit_s, cpu_s, loss, a, acc in results.values())
        for name, (fit_s, _, loss, a, _) in results.items():
            ratios[name][set_name] = (loss / base[2], fit_s / base[0])
        auc[set_name] = (results["KAV"][3], base[3])
        line += f" {ratios['KAV'][set_name][0]:>16.4f} {ratios['KAV'][set_name][1]:>13.2f}"
        print(line, flush=True)

    print("geometric means against HGBC (log-loss ratio, fit-time ratio):")
    for group, members in (("suite", args.sets), ("binary", BINARY), ("multiclass", MULTICLASS)):
        chosen = [s for s in args.sets if s in members]
        if not chosen:
            continue
        cells = "   ".join(
            f"{name} {geometric_mean([ratios[name][s][0] for s in chosen]):.4f} "
            f"{geometric_mean([ratios[name][s][1] for s in chosen]):.2f}" for name in names)
        print(f"  {group:<11} ({len(chosen)} sets)  {cells}")
    binary = [s for s in args.sets if s in BINARY]
    if binary:
        print("ROC AUC of the binary sets (KAV, HGBC, difference):")
        for s in binary:
            print(f"  {s:<13} {auc[s][0]:.4f} {auc[s][1]:.4f} {auc[s][0] - auc[s][1]:+.4f}")


if __name__ == "__main__":
    main()
