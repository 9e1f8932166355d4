"""KAVRegressor's early stopping on held-out rows, and its decay="auto"."""

import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

pytest.importorskip("sklearn")

from sklearn.exceptions import ConvergenceWarning  # noqa: E402

from kav import KAV, KAVRegressor  # noqa: E402
from kav._model_bytes import model_to_bytes  # noqa: E402
from kav.estimator._early_stopping import validation_split  # noqa: E402

# A fit that overfits 225 rows within a few epochs: flat, deep budgets and no ridge penalty.
OVERFITTING = dict(epochs=12, n_trees=3, n_iter=20, decay=1.0, alpha_per_sample=0.0,
                   min_interval_samples=1, verbosity=0)


def friedman(n, seed, p=6):
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(n, p))
    y = (10 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20 * (x[:, 2] - 0.5) ** 2 + 10 * x[:, 3]
         + 5 * x[:, 4] + rng.normal(size=n))
    return x, y


@pytest.fixture(scope="module")
def data():
    return friedman(300, seed=4)


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


def split_rows(n, size, seed):
    fit_rows, held_out = validation_split(n, size, seed)
    assert len(held_out) == size
    assert np.array_equal(np.sort(np.concatenate([fit_rows, held_out])), np.arange(n))
    return fit_rows, held_out


# The exact engine and the binned one: training stops `patience` epochs after the best one,
# or runs every epoch.
@pytest.mark.parametrize("max_bins, patience", [(None, 4), (None, 12), (8, 4)])
def test_the_kept_model_is_the_fit_of_the_best_epoch_count(data, max_bins, patience):
    x, y = data
    stopped = KAVRegressor(early_stopping=True, validation_fraction=0.25,
                           n_iter_no_change=patience, tol=0.0, max_bins=max_bins,
                           **OVERFITTING).fit(x, y)
    scores = stopped.validation_score_
    # The best validation score is that of an epoch well before the last.
    best = int(np.argmax(scores))
    assert 0 < best < OVERFITTING["epochs"] - 2
    assert len(scores) == len(stopped.train_score_) == min(best + patience,
                                                           OVERFITTING["epochs"]) + 1
    assert stopped.n_epochs_ == best
    assert len(stopped.model_.stage_predictors) == stopped.n_epochs_
    assert np.all(np.diff(stopped.train_score_) > 0)  # the training rows keep improving

    fit_rows, held_out = split_rows(len(y), math.ceil(0.25 * len(y)), seed=42)
    reference = KAVRegressor(early_stopping=False, max_bins=max_bins,
                             **dict(OVERFITTING, epochs=stopped.n_epochs_))
    reference.fit(x[fit_rows], y[fit_rows])
    assert model_to_bytes(stopped.model_) == model_to_bytes(reference.model_)
    assert np.array_equal(bits(stopped.predict(x)), bits(reference.predict(x)))
    assert stopped.fit_result_.err == reference.fit_result_.err == -stopped.train_score_[best]
    # The training result is the one a fit of that many epochs reports.
    assert np.array_equal(bits(stopped.fit_result_.y_hat), bits(reference.fit_result_.y_hat))
    assert np.array_equal(bits(stopped.fit_result_.residuals),
                          bits(reference.fit_result_.residuals))
    held_out_error = np.mean((reference.predict(x[held_out]) - y[held_out]) ** 2)
    assert scores[best] == -held_out_error
    assert scores[0] == -np.mean(y[held_out] ** 2)  # the model without stages predicts 0


def test_nothing_better_than_tol_keeps_the_model_without_stages_and_warns(data):
    x, y = data
    with pytest.warns(ConvergenceWarning, match=r"early stopping kept the model before the "
                      r"first epoch, which predicts 0 for every row: none of the 2 epochs "
                      r"trained improved the validation score by more than tol=1000000000.0 "
                      r".*Lower tol, raise n_iter_no_change"):
        stopped = KAVRegressor(early_stopping=True, n_iter_no_change=2, tol=1e9,
                               **OVERFITTING).fit(x, y)
    assert stopped.n_epochs_ == 0 and len(stopped.validation_score_) == 3
    assert not np.any(stopped.predict(x))
    assert not np.any(stopped.feature_importances_)


@pytest.mark.parametrize("rows, stops", [(10_000, False), (10_001, True)])
def test_auto_stops_early_above_ten_thousand_rows(rows, stops):
    x, y = friedman(rows, seed=1, p=5)
    estimator = KAVRegressor(epochs=1, n_trees=1, n_iter=1, verbosity=0).fit(x, y)
    assert len(estimator.validation_score_) == (2 if stops else 0)
    held_out = math.ceil(0.1 * rows) if stops else 0
    assert len(estimator.fit_result_.y_hat) == rows - held_out
    assert estimator.decay_ == 1 - (80 / (rows - held_out)) ** (1 / 3)


def test_without_early_stopping_every_epoch_is_kept(data):
    x, y = data
    y = y / np.std(y)  # unit spread: the estimator fits y unscaled, as KAV.fit does
    estimator = KAVRegressor(early_stopping=False, max_bins=None, **OVERFITTING).fit(x, y)
    assert estimator.n_epochs_ == OVERFITTING["epochs"]
    assert estimator.train_score_.shape == estimator.validation_score_.shape == (0,)
    params = {k: v for k, v in OVERFITTING.items() if k != "alpha_per_sample"}
    model, result = KAV.fit(x, y, **params)
    assert model_to_bytes(estimator.model_) == model_to_bytes(model)
    assert estimator.fit_result_.err == result.err


@pytest.mark.parametrize("rows", [240, 2000])
def test_auto_decay_follows_the_cube_root_of_the_rows(rows):
    x, y = friedman(rows, seed=2)
    y = y / np.std(y)  # unit spread: the estimator fits y unscaled, as KAV.fit does
    estimator = KAVRegressor(epochs=3, n_trees=2, n_iter=6, verbosity=0, max_bins=None).fit(x, y)
    decay = 1 - (80 / rows) ** (1 / 3)
    assert estimator.decay_ == decay
    model, _ = KAV.fit(x, y, epochs=3, n_trees=2, n_iter=6, decay=decay, verbosity=0,
                       alpha=3e-5 * rows * np.var(y), min_interval_samples=10)
    assert np.array_equal(bits(estimator.predict(x)), bits(model.predict(x)))


def test_auto_decay_is_never_negative():
    x, y = friedman(20, seed=3)
    assert KAVRegressor(epochs=1, n_trees=1, n_iter=2, min_interval_samples=1,
                        verbosity=0).fit(x, y).decay_ == 0.0


THREADS_SCRIPT = textwrap.dedent("""
    import hashlib, json, numpy as np
    from kav import KAVRegressor
    from kav._model_bytes import model_to_bytes
    rng = np.random.default_rng(6)
    x = rng.uniform(size=(400, 4))
    y = np.sin(3 * x[:, 0]) + x[:, 1] * x[:, 2] + 0.3 * rng.normal(size=400)
    estimator = KAVRegressor(early_stopping=True, n_iter_no_change=2, epochs=8, n_trees=4,
                             n_iter=15, decay=1.0, alpha_per_sample=0.0, verbosity=0).fit(x, y)
    print(json.dumps([hashlib.sha256(model_to_bytes(estimator.model_)).hexdigest(),
                      estimator.n_epochs_, estimator.validation_score_.tolist()]))
""")


def test_early_stopping_gives_the_same_model_for_any_thread_count():
    outputs = []
    for threads in ("1", "2"):
        env = dict(os.environ, OMP_NUM_THREADS=threads)
        outputs.append(subprocess.run([sys.executable, "-c", THREADS_SCRIPT], check=True,
                                      env=env, capture_output=True, text=True).stdout)
    assert outputs[0] == outputs[1]


@pytest.mark.parametrize("params, error, message", [
    (dict(early_stopping="on"), ValueError, "'early_stopping' parameter"),
    (dict(early_stopping=1), ValueError, "'early_stopping' parameter"),
    (dict(validation_fraction=0.0), ValueError, "'validation_fraction' parameter"),
    (dict(validation_fraction=1.0), ValueError, "'validation_fraction' parameter"),
    (dict(validation_fraction=0), ValueError, "'validation_fraction' parameter"),
    (dict(validation_fraction="0.1"), TypeError, "'validation_fraction' parameter"),
    (dict(validation_fraction=True), TypeError, "'validation_fraction' parameter"),
    (dict(validation_fraction=300), ValueError, "holds out 300 of 300 rows"),
    (dict(validation_fraction=0.999), ValueError, "holds out 300 of 300 rows"),
    (dict(n_iter_no_change=0), ValueError, "'n_iter_no_change' parameter"),
    (dict(n_iter_no_change=2.0), TypeError, "'n_iter_no_change' parameter"),
    (dict(tol=-1e-3), ValueError, "'tol' parameter"),
    (dict(tol=math.nan), ValueError, "'tol' parameter"),
    (dict(tol="0"), TypeError, "'tol' parameter"),
    (dict(decay="fast"), ValueError, "'decay' parameter"),
])
def test_parameter_errors(data, params, error, message):
    params = dict(dict(early_stopping=True, epochs=1, n_trees=1, n_iter=1, verbosity=0),
                  **params)
    with pytest.raises(error, match=message):
        KAVRegressor(**params).fit(*data)


def test_early_stopping_settings_are_checked_when_it_is_off(data):
    with pytest.raises(ValueError, match="n_iter_no_change"):
        KAVRegressor(early_stopping=False, n_iter_no_change=0).fit(*data)
