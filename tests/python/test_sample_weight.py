"""Sample weights: what a weight means (repeated rows, a dropped row, nothing at all), what is
refused, and where the weights reach (the estimator's scores, importances, the run database,
Dask workers)."""

import json
import pickle
import sqlite3

import numpy as np
import pytest

from kav import KAVRegressor
from kav._explain import factor_means, weighted_feature_importance
from kav._model_bytes import model_from_bytes
from kav._training import TrainingRun, TreeData
from kav.estimator._early_stopping import validation_split
from kav.shapley import Background

# The deterministic search over every position.
EXACT = dict(n_trees=1, n_iter=20, split_strategy="best_split", min_interval_samples=1, seed=3,
             verbosity=0)
MODES = {"exact": None, "binned": 64}
# The binned engine also with missing values, whose rows the weights weigh alike.
FITS = {"exact": (None, False), "binned": (64, False), "binned-missing": (64, True)}


def data(n=300, seed=1, missing=False):
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(n, 4))
    y = np.sin(3 * x[:, 0]) + x[:, 1] * x[:, 2] - 0.4 + 0.1 * rng.normal(size=n)
    if missing:
        x[::4, 0] = np.nan
        x[1::9, 2] = np.nan
    return x, y


def fit(x, y, sample_weight=None, epochs=4, **params):
    run = TrainingRun(x, y, epochs, sample_weight=sample_weight, **{**EXACT, **params})
    run.run()
    return run.finish()


@pytest.mark.parametrize("max_bins, missing", FITS.values(), ids=FITS.keys())
def test_equal_weights_fit_the_unweighted_model_bit_for_bit(max_bins, missing):
    x, y = data(missing=missing)
    params = dict(max_bins=max_bins, tilt_tau=0.01, alpha=0.5, split_strategy="random",
                  n_trees=3, min_interval_samples=5)
    reference = fit(x, y, **params)
    for value in (1.0, 3.0, 0.1):
        weighted = fit(x, y, np.full(len(y), value), **params)
        assert weighted[0] == reference[0], value
        assert weighted[1] == reference[1]
        np.testing.assert_array_equal(weighted[2], reference[2])


@pytest.mark.parametrize("max_bins, missing", FITS.values(), ids=FITS.keys())
def test_a_zero_weight_fits_the_model_without_the_row(max_bins, missing):
    x, y = data(missing=missing)
    w = np.random.default_rng(2).uniform(0.5, 2.0, size=len(y))
    w[::7] = 0.0
    kept = w > 0
    params = dict(max_bins=max_bins, split_strategy="random", n_trees=3, min_interval_samples=4)
    model, err, residuals, y_hat = fit(x, y, w, **params)
    reference = fit(x[kept], y[kept], w[kept], **params)
    assert model == reference[0] and err == reference[1]
    # The training result covers the rows of positive weight.
    np.testing.assert_array_equal(residuals, reference[2])
    assert len(y_hat) == kept.sum()


def test_integer_weights_fit_the_model_of_repeated_rows_where_readme_says():
    # The regime README names: the binned engine, the search over every candidate, and only
    # the penalty that grows with the rows (alpha_per_sample), so that nothing counts rows
    # where the weights stand for them.
    x, y = data()
    w = np.random.default_rng(4).integers(1, 4, size=len(y)).astype(float)
    repeats = w.astype(int)
    params = dict(split_strategy="best_split", min_interval_samples=1, tilt_tau=0.0, alpha=0.0,
                  decay=0.9, early_stopping=False, epochs=4, subsample=None)
    weighted = KAVRegressor(**params).fit(x, y, sample_weight=w)
    repeated = KAVRegressor(**params).fit(np.repeat(x, repeats, axis=0), np.repeat(y, repeats))
    x_test = np.random.default_rng(5).uniform(size=(2000, 4))
    assert weighted.score(x, y) > 0.95  # a model that learnt, not a constant
    np.testing.assert_allclose(weighted.predict(x_test), repeated.predict(x_test), rtol=1e-10)


def test_weights_change_the_fit_in_both_modes():
    x, y = data()
    w = np.where(x[:, 0] > 0.5, 5.0, 0.2)
    for max_bins in MODES.values():
        unweighted = model_from_bytes(fit(x, y, max_bins=max_bins)[0])
        weighted = model_from_bytes(fit(x, y, w, max_bins=max_bins)[0])
        error = {name: np.average((y - m.predict(x)) ** 2, weights=w)
                 for name, m in (("unweighted", unweighted), ("weighted", weighted))}
        # Fitted for the rows that weigh, the weighted model serves them better.
        assert error["weighted"] < error["unweighted"], max_bins


BAD_WEIGHTS = {
    "negative": (lambda n: np.r_[-1.0, np.ones(n - 1)], "finite and >= 0"),
    "nan": (lambda n: np.r_[np.nan, np.ones(n - 1)], "finite and >= 0"),
    "inf": (lambda n: np.r_[np.inf, np.ones(n - 1)], "finite and >= 0"),
    "all zero": (lambda n: np.zeros(n), "zero in every row"),
    "wrong length": (lambda n: np.ones(n + 1), "entries but x has"),
}


@pytest.mark.parametrize("case", BAD_WEIGHTS)
def test_weights_that_cannot_weigh_a_fit_are_refused(case):
    x, y = data(n=40)
    make, text = BAD_WEIGHTS[case]
    weights = make(len(y))
    with pytest.raises(ValueError, match=f"sample_weight.*{text}|{text}.*sample_weight"
                       if case != "wrong length" else "sample_weight has 41 entries"):
        TrainingRun(x, y, 2, sample_weight=weights)
    with pytest.raises(ValueError, match="sample_weight"):
        TreeData(x, weights)
    with pytest.raises(ValueError, match="sample_weight"):
        KAVRegressor(epochs=1, n_iter=2, verbosity=0).fit(x, y, sample_weight=weights)


def test_weights_that_are_no_vector_are_a_type_error():
    x, y = data(n=40)
    with pytest.raises(TypeError, match="1-dimensional float64 array"):
        TrainingRun(x, y, 2, sample_weight=np.ones((40, 1)))


# ---- the estimator --------------------------------------------------------------------------

SMALL = dict(epochs=3, n_trees=2, n_iter=6, verbosity=0, early_stopping=False)


@pytest.mark.parametrize("max_bins", MODES.values(), ids=MODES.keys())
def test_estimator_weights_of_one_and_zero(max_bins):
    x, y = data()
    reference = KAVRegressor(**SMALL, max_bins=max_bins).fit(x, y)
    ones = KAVRegressor(**SMALL, max_bins=max_bins).fit(x, y, sample_weight=np.ones(len(y)))
    np.testing.assert_array_equal(ones.predict(x), reference.predict(x))
    np.testing.assert_array_equal(ones.feature_importances_, reference.feature_importances_)

    w = np.random.default_rng(7).uniform(0.5, 2.0, size=len(y))
    w[::5] = 0.0
    kept = w > 0
    weighted = KAVRegressor(**SMALL, max_bins=max_bins).fit(x, y, sample_weight=list(w))
    dropped = KAVRegressor(**SMALL, max_bins=max_bins).fit(x[kept], y[kept],
                                                           sample_weight=w[kept])
    np.testing.assert_array_equal(weighted.predict(x), dropped.predict(x))
    np.testing.assert_array_equal(weighted.feature_importances_, dropped.feature_importances_)
    assert len(weighted.fit_result_.residuals) == kept.sum()


def test_weighted_importance_and_background_are_those_of_repeated_rows():
    x, y = data()
    model_bytes = fit(x, y)[0]
    model = model_from_bytes(model_bytes)
    w = np.random.default_rng(8).integers(1, 4, size=len(y)).astype(float)
    repeated = np.repeat(x, w.astype(int), axis=0)
    expected = model.compute_combined_feature_importance(repeated)[0]
    np.testing.assert_allclose(weighted_feature_importance(model_bytes, x, w), expected,
                               rtol=1e-10)
    np.testing.assert_allclose(factor_means(model_bytes, x, w),
                               factor_means(model_bytes, repeated), rtol=1e-12)
    for weigh in (weighted_feature_importance, factor_means):
        with pytest.raises(ValueError, match="sample_weight has 3 entries"):
            weigh(model_bytes, x, np.ones(3))
    # The estimator's default Shapley background weighs its training rows alike.
    estimator = KAVRegressor(**SMALL, max_bins=None).fit(x, y, sample_weight=w)
    background = Background.of(estimator.model_, repeated, "marginal")
    assert estimator.expected_value_ == pytest.approx(background.expected_value, rel=1e-12)


def test_early_stopping_scores_the_held_out_rows_by_their_weights():
    x, y = data(n=400)
    w = np.random.default_rng(9).uniform(0.1, 3.0, size=len(y))
    estimator = KAVRegressor(epochs=6, n_trees=2, n_iter=6, verbosity=0, early_stopping=True,
                             validation_fraction=0.25, n_iter_no_change=2, seed=5)
    estimator.fit(x, y, sample_weight=w)
    _, held_out = validation_split(len(y), 100, 5)
    residual = y[held_out] - estimator.predict(x[held_out])
    np.testing.assert_allclose(estimator.validation_score_[estimator.n_epochs_],
                               -np.average(residual ** 2, weights=w[held_out]), rtol=1e-9)


def test_the_run_database_records_that_weights_were_given(tmp_path):
    x, y = data(n=80)
    for name, weights in (("none", None), ("given", np.linspace(0.5, 1.5, len(y)))):
        path = str(tmp_path / f"{name}.db")
        fit(x, y, weights, epochs=1, visualdb=path)
        with sqlite3.connect(path) as db:
            [(params_json,)] = db.execute("SELECT params_json FROM runs").fetchall()
        assert json.loads(params_json).get("sample_weight") is (True if weights is not None
                                                                 else None)


# ---- trees fitted elsewhere -----------------------------------------------------------------

def test_tree_data_carries_the_weights_to_the_trees():
    x, y = data()
    w = np.random.default_rng(10).uniform(0.0, 2.0, size=len(y))
    w[:10] = 0.0
    local = fit(x, y, w, epochs=2, n_trees=2)

    def executor(data):
        return lambda tasks: [data.fit_tree(tasks.residual, tasks.tree_params, tree, seed)
                              for tree, seed in enumerate(tasks.seeds)]

    # A copy that crossed a process boundary fits the same trees.
    copied = pickle.loads(pickle.dumps(TreeData(x, w)))
    run = TrainingRun(x, y, 2, sample_weight=w, **{**EXACT, "n_trees": 2})
    run.run(executor(copied))
    assert run.finish()[0] == local[0]

    run = TrainingRun(x, y, 2, sample_weight=w, **{**EXACT, "n_trees": 2})
    with pytest.raises(ValueError, match="sample weights of its fit"):
        run.run(executor(TreeData(x[w > 0])))
