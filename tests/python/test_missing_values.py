"""Fits with missing values (NaN in x) in the binned mode: the model learns where they go,
predicts them, keeps them through its file, and every other fit refuses them as before."""

import sqlite3

import numpy as np
import pytest
from sklearn.exceptions import ConvergenceWarning

from kav import KAV, KAVRegressor
from kav._explain import missing_intervals
from kav._model_bytes import model_from_bytes, model_to_bytes
from kav._training import TrainingRun
from kav.estimator._early_stopping import validation_split

NAN_MESSAGE = "feature values must not be NaN: column 0 is NaN in row 2"


def data(n=2000, seed=0, signal=0.0):
    """Friedman #1-like rows with 20 % of feature 0 and 10 % of feature 2 missing; rows
    missing feature 0 get `signal` added to y. Features 1, 3 and 4 are complete."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(n, 5))
    y = (10 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20 * (x[:, 2] - 0.5) ** 2 + 10 * x[:, 3]
         + 0.5 * rng.normal(size=n))
    missing = rng.uniform(size=n) < 0.2
    missing[:3] = [False, False, True]  # the first NaN of column 0 in row 2
    x[missing, 0] = np.nan
    x[rng.uniform(size=n) < 0.1, 2] = np.nan
    return x, y + signal * missing


def binned_run(x, y, epochs=4, **params):
    run = TrainingRun(x, y, epochs, verbosity=0,
                      **dict(dict(n_trees=3, n_iter=12, max_bins=32), **params))
    run.run()
    return run


def test_a_binned_fit_learns_missing_values_and_predicts_them(tmp_path):
    x, y = data()
    run = binned_run(x, y)
    during = run.predict(x)
    model_bytes, err, residuals, y_hat = run.finish()
    model = model_from_bytes(model_bytes)
    # The run's prediction is the model's, bit for bit, and the training result's up to the
    # rounding of the stage weights' solve.
    assert np.array_equal(model.predict(x), during)
    np.testing.assert_allclose(y_hat, during, rtol=1e-12, atol=1e-12)
    assert err == pytest.approx(np.mean((y - during) ** 2), rel=1e-12)
    assert np.all(np.isfinite(during))
    # Every stage names the interval of missing values of every feature.
    intervals = missing_intervals(model_bytes)
    assert intervals is not None and len(intervals) == 4
    assert all(len(stage) == 5 for stage in intervals)
    # The file keeps it: bytes round-trip bit for bit and predict the same.
    path = tmp_path / "missing.kav"
    model.save(str(path))
    loaded = KAV.load(str(path))
    assert model_to_bytes(loaded) == model_bytes
    assert np.array_equal(loaded.predict(x), during)


def test_a_feature_without_missing_values_sends_them_to_its_largest_interval():
    # One tree per stage: the stage's grid is the tree.
    x, y = data()
    model_bytes, *_ = binned_run(x, y, epochs=3, n_trees=1).finish()
    model = model_from_bytes(model_bytes)
    for stage, intervals in zip(model.stage_predictors, missing_intervals(model_bytes)):
        splits = stage.combined_grid_tensor.splits
        for j in (1, 3, 4):  # complete in training
            counts = np.bincount(np.searchsorted(splits[j], x[:, j], side="right"),
                                 minlength=len(splits[j]) + 1)
            assert intervals[j] == np.argmax(counts)


def test_a_fit_without_missing_values_stays_as_it_was():
    x, y = data()
    complete = np.nan_to_num(x, nan=0.5)
    run = binned_run(complete, y)
    with pytest.raises(ValueError, match="x: " + NAN_MESSAGE):
        run.predict(x)
    model_bytes, *_ = run.finish()
    assert missing_intervals(model_bytes) is None
    # A version 1 model: NaN takes interval 0 of its feature, as a value below every split does.
    model = model_from_bytes(model_bytes)
    lowest = np.where(np.isnan(x), -np.inf, x)
    assert model.predict(x).tobytes() == model.predict(lowest).tobytes()


def test_missingness_that_carries_signal_is_learnt():
    x, y = data(n=4000, signal=10.0)
    train, test = slice(0, 3000), slice(3000, None)

    def test_rmse(x):
        run = binned_run(x[train], y[train], epochs=8, n_iter=20)
        return np.sqrt(np.mean((run.predict(x[test]) - y[test]) ** 2))

    imputed = np.where(np.isnan(x), np.nanmean(x[train], axis=0), x)
    learnt, after_imputation = test_rmse(x), test_rmse(imputed)
    assert learnt < 0.85 * after_imputation


def test_the_run_database_counts_missing_rows_where_they_go(tmp_path):
    x, y = data(800)
    db = str(tmp_path / "run.db")
    with_db = binned_run(x, y, epochs=2, visualdb=db).finish()[0]
    assert binned_run(x, y, epochs=2).finish()[0] == with_db
    # The first split of a feature in a tree cuts all its rows, the missing ones included.
    with sqlite3.connect(db) as connection:
        first_splits = connection.execute(
            "SELECT left_count + right_count FROM events WHERE action = 'split' AND id IN "
            "(SELECT MIN(id) FROM events GROUP BY epoch, tree_id, col)").fetchall()
    assert first_splits and all(total == len(y) for (total,) in first_splits)


@pytest.mark.parametrize("fit", ["exact TrainingRun", "KAV.fit"])
def test_the_exact_fit_refuses_missing_values_as_before(fit):
    x, y = data(100)
    with pytest.raises(ValueError, match=NAN_MESSAGE):
        if fit == "KAV.fit":
            KAV.fit(x, y, 1, verbosity=0)
        else:
            TrainingRun(x, y, 1, verbosity=0).run()


def test_the_estimator_fits_and_predicts_missing_values():
    x, y = data(1500, signal=3.0)
    estimator = KAVRegressor(epochs=4, n_trees=2, n_iter=10, verbosity=0).fit(x, y)
    assert estimator.__sklearn_tags__().input_tags.allow_nan
    prediction = estimator.predict(x)
    assert np.all(np.isfinite(prediction))
    assert np.array_equal(prediction, estimator.model_.predict(x))
    assert np.all(np.isfinite(estimator.feature_importances_))
    # Early stopping scores validation rows with NaN.
    stopped = KAVRegressor(epochs=4, n_trees=2, n_iter=10, verbosity=0, early_stopping=True,
                           n_iter_no_change=10).fit(x, y)
    assert np.all(np.isfinite(stopped.validation_score_))
    # The model before the first epoch, kept when no epoch improves enough, predicts 0.
    with pytest.warns(ConvergenceWarning):
        empty = stopped.set_params(tol=1e9, n_iter_no_change=1).fit(x, y)
    assert not empty.model_.stage_predictors
    assert np.array_equal(empty.predict(x), np.zeros(len(x)))


# A model fitted without missing values would send NaN to the first interval of its feature, a
# place its fit never chose for them: the estimator refuses NaN wherever it reads feature values.
WITHOUT_MISSING = {
    "predict": lambda est, x: est.predict(x),
    "Shapley values": lambda est, x: est.shap_values(x[:5]),
    "Shapley background": lambda est, x: est.shap_values(x[:5] * 0 + 0.5, x),
    "partial dependence values": lambda est, x: est.partial_dependence(x * 0 + 0.5, 0, x[:5, 0]),
    "ICE values": lambda est, x: est.ice_curves(x[:5] * 0 + 0.5, 0, x[:5, 0]),
}


@pytest.mark.parametrize("case, match", [
    ("exact mode", "Input X contains NaN"),
    ("infinity in fit", "Input X contains infinity"),
    ("infinity in predict", "Input X contains infinity"),
    *((f"NaN for a model fitted without: {call}", "fitted on data without missing values")
      for call in WITHOUT_MISSING),
    ("NaN only in the validation rows", "only in the rows held out for early stopping"),
])
def test_the_estimator_refuses(case, match):
    x, y = data(300)
    estimator = KAVRegressor(epochs=1, n_trees=1, n_iter=3, verbosity=0)
    infinite = np.nan_to_num(x, nan=np.inf)
    with pytest.raises(ValueError, match=match):
        if case == "exact mode":
            estimator.set_params(max_bins=None).fit(x, y)
        elif case == "infinity in fit":
            estimator.fit(infinite, y)
        elif case == "infinity in predict":
            estimator.fit(x, y).predict(infinite)
        elif case == "NaN only in the validation rows":
            held_out = validation_split(300, 30, estimator.seed)[1]
            one_missing = np.nan_to_num(x, nan=0.5)
            one_missing[held_out[0], 1] = np.nan
            estimator.set_params(early_stopping=True, validation_fraction=30)
            estimator.fit(one_missing, y)
        else:
            fitted = estimator.fit(np.nan_to_num(x, nan=0.5), y)
            WITHOUT_MISSING[case.split(": ")[1]](fitted, x)
    assert not KAVRegressor(max_bins=None).__sklearn_tags__().input_tags.allow_nan
