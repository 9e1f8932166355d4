"""Fits that used to look like success and were not: a model that learns nothing, weights whose
sum overflows, and trees from an executor that returns them out of place or fitted on other
data."""

import pickle
import warnings

import numpy as np
import pytest

from kav import KAV
from kav._training import TrainingRun, TreeData

RNG = np.random.default_rng(0)
X = RNG.uniform(-1, 1, (300, 3))
Y = 3 * X[:, 0] * X[:, 1] + X[:, 2] + 0.1 * RNG.standard_normal(300)


def fitted_with_warnings(fit, x, y, **options):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        if fit == "KAV.fit":
            model, result = KAV.fit(x, y, 3, verbosity=0, **options)
            prediction = model.predict(x)
        else:
            run = TrainingRun(x, y, 3, verbosity=0, **options)
            run.run()
            run_prediction = run.predict(x)
            run.finish()
            prediction = run_prediction
    return prediction, [str(w.message) for w in caught if "same value" in str(w.message)]


@pytest.mark.parametrize("options, y, cause", [
    (dict(alpha=0.0, tilt_tau=0.0), Y, "alpha = 0.0 and tilt_tau = 0.0"),
    (dict(alpha=0.0, tilt_tau=1e-12), Y, "tilt_tau = 1e-12"),
    # Nothing to learn: min_split_loss forbids every split.
    (dict(min_split_loss=1e300), Y, "min_split_loss"),
    (dict(), Y, None),
    (dict(alpha=0.0, tilt_tau=0.0), np.full(300, 2.5), None),  # y does not vary
])
@pytest.mark.parametrize("fit", ["KAV.fit", "TrainingRun"])
def test_a_fit_that_predicts_a_constant_while_y_varies_warns_naming_the_cause(
        fit, options, y, cause):
    prediction, messages = fitted_with_warnings(fit, X, y, **options)
    if cause is None:
        assert messages == []
    else:
        assert np.ptp(prediction) == 0.0
        assert len(messages) == 1 and cause in messages[0], messages


@pytest.mark.parametrize("weights", [
    np.r_[1e308, 1e308, np.ones(298)],
    np.r_[np.full(150, 1e308), np.full(150, 5e307)],
    np.r_[1.7e308, np.ones(299) * 1e-10],
])
@pytest.mark.parametrize("max_bins", [None, 64])
def test_huge_finite_weights_fit_as_their_ratios_do(weights, max_bins):
    def fit(w):
        run = TrainingRun(X, Y, 2, n_trees=3, verbosity=0, max_bins=max_bins, sample_weight=w)
        run.run()
        prediction = run.predict(X)
        _, err, _, _ = run.finish()
        assert np.isfinite(err)
        return prediction

    np.testing.assert_allclose(fit(weights), fit(weights / weights.max()), rtol=1e-9)


def test_weights_whose_ratio_underflows_are_a_value_error_naming_sample_weight():
    weights = np.r_[1e308, np.ones(299)]
    weights[5] = 4.9e-324
    with pytest.raises(ValueError, match="^sample_weight spans too wide a range: .* row 5 "):
        TrainingRun(X, Y, 2, verbosity=0, sample_weight=weights)


PARAMS = dict(n_trees=4, n_iter=6, verbosity=0)


def worker_reports(x, arrange=lambda reports: reports, residual=None, seed_of=None):
    """An executor that fits every tree on a worker's copy of x, then arranges the reports."""
    data = pickle.loads(pickle.dumps(TreeData(x)))

    def executor(tasks):
        r = tasks.residual if residual is None else residual
        return arrange([data.fit_tree(r, tasks.tree_params, tree,
                                      seed if seed_of is None else seed_of(tasks, tree))
                        for tree, seed in enumerate(tasks.seeds)])

    return executor


@pytest.mark.parametrize("executor, message", [
    (worker_reports(X, arrange=lambda reports: reports[::-1]),
     "^tree 0: the tree executor returned the report of tree 3 in its place"),
    (worker_reports(X, arrange=lambda reports: reports[:1] + reports[:1] + reports[2:]),
     "^tree 1: the tree executor returned the report of tree 0 in its place"),
    (worker_reports(X, seed_of=lambda tasks, tree: tasks.seeds[0]),
     "^tree 1 was fitted with the seed .*, not with its task's seed"),
    (worker_reports(X, residual=Y[::-1].copy()),
     "^tree 0 was fitted on another residual than its epoch's"),
    (worker_reports(X[::-1]), "^tree 0: the TreeData holds another x than the fit's"),
    (worker_reports(np.where(np.arange(300)[:, None] == 7, np.nextafter(X, 2), X)),
     "^tree 0: the TreeData holds another x than the fit's"),
])
def test_tree_reports_out_of_place_or_from_other_data_are_refused_naming_the_tree(
        executor, message):
    run = TrainingRun(X, Y, 2, **PARAMS)
    with pytest.raises(ValueError, match=message):
        run.run(executor)


def test_a_forged_report_of_other_data_is_refused_by_the_run():
    # A report from a fit of other data carries that data's digest, whatever the executor
    # claims: the run checks what it receives, not only what the worker checked.
    other = TrainingRun(X[::-1].copy(), Y, 1, **PARAMS)
    captured = []
    other.run(lambda tasks: captured.extend(worker_reports(X[::-1].copy())(tasks)) or captured)
    run = TrainingRun(X, Y, 1, **PARAMS)
    with pytest.raises(ValueError, match="^tree 0 was fitted with the seed|^tree 0 was fitted on"):
        run.run(lambda tasks: captured)
