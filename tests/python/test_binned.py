"""The binned engine (max_bins) through TrainingRun and the estimator: its parameter, its cuts
on training values, its feature draw, its thread independence, and its models as ordinary
KAV models."""

import os
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from kav import KAV
from kav._model_bytes import model_from_bytes, model_to_bytes
from kav._training import TrainingRun


def data(n=2000, p=4, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(n, p))
    x[:, 1] = np.round(x[:, 1] * 5)  # six distinct values
    y = 10 * np.sin(np.pi * x[:, 0] * x[:, 2]) + 2 * x[:, 1] + rng.normal(size=n)
    return x, y


def binned_fit(x, y, epochs=3, **params):
    run = TrainingRun(x, y, epochs, verbosity=0, **dict(dict(n_trees=3, n_iter=10), **params))
    run.run()
    model_bytes, err, residuals, y_hat = run.finish()
    return model_from_bytes(model_bytes), model_bytes, y_hat


@pytest.mark.parametrize("bad", [0, 1, -3, 256, 1000, 8.0, "8", True, np.True_, [8]])
def test_a_bad_max_bins_is_a_value_error_naming_it(bad):
    from kav import KAVRegressor

    x, y = data(50)
    with pytest.raises(ValueError, match="max_bins"):
        TrainingRun(x, y, 1, max_bins=bad)
    with pytest.raises(ValueError, match="max_bins"):
        KAVRegressor(max_bins=bad, epochs=1).fit(x, y)


@pytest.mark.parametrize("max_bins", [2, np.int64(255)])
def test_the_bounds_and_numpy_integers_are_accepted(max_bins):
    x, y = data(300)
    model, _, _ = binned_fit(x, y, epochs=1, max_bins=max_bins)
    grid = model.stage_predictors[0].combined_grid_tensor
    assert all(len(s) <= max_bins - 1 for s in grid.splits)


@pytest.mark.parametrize("max_bins", [4, 16, 255])
def test_every_cut_is_a_training_value_that_the_model_puts_as_the_fit_did(max_bins):
    x, y = data()
    model, _, y_hat = binned_fit(x, y, max_bins=max_bins)
    for j in range(x.shape[1]):
        # The trees of every stage cut at thresholds of the one binning of the fit.
        cuts = {s for stage in model.stage_predictors for s in stage.combined_grid_tensor.splits[j]}
        assert cuts <= set(x[:, j])
        assert len(cuts) <= max_bins - 1
    # The same rows fall into the same intervals: the training prediction and predict() only
    # differ in the order of the sums over stages.
    np.testing.assert_allclose(model.predict(x), y_hat, rtol=1e-12, atol=1e-12)


def test_a_feature_with_few_values_is_cut_between_its_values_only():
    x, y = data()
    model, _, _ = binned_fit(x, y, max_bins=4, split_strategy="best_split")
    values = set(np.unique(x[:, 1])[1:])  # a cut at the smallest value separates nothing
    cuts = {s for stage in model.stage_predictors for s in stage.combined_grid_tensor.splits[1]}
    assert cuts and cuts <= values


def test_colsample_bytree_draws_features_in_binned_mode():
    x, y = data()
    models = {c: binned_fit(x, y, max_bins=32, colsample_bytree=c)[1] for c in (0.25, 0.5, 1.0)}
    assert len(set(models.values())) == 3


def test_max_bins_none_is_kav_fit():
    x, y = data(300)
    params = dict(n_trees=3, n_iter=10, verbosity=0)
    run = TrainingRun(x, y, 3, max_bins=None, **params)
    run.run()
    reference, _ = KAV.fit(x, y, 3, **params)
    assert run.finish()[0] == model_to_bytes(reference)


@pytest.mark.parametrize("bad", [0, -3, 0.0, -0.5, 1.5, float("nan"), 2001, 10**30, "all",
                                 True, np.True_, [0.5]])
def test_a_bad_subsample_is_a_value_error_naming_it(bad):
    from kav import KAVRegressor

    x, y = data(2000)
    with pytest.raises(ValueError, match="subsample"):
        TrainingRun(x, y, 1, max_bins=32, subsample=bad)
    with pytest.raises(ValueError, match="subsample"):
        KAVRegressor(subsample=bad, epochs=1).fit(x, y)


def test_subsampling_every_row_is_the_fit_without_it():
    x, y = data(1000)
    reference = binned_fit(x, y, max_bins=32)[1]
    for every_row in (None, 1.0, 1000, np.int64(1000)):
        assert binned_fit(x, y, max_bins=32, subsample=every_row)[1] == reference
    # "auto" draws five eighths of the rows of a small least-squares fit; a classifier's keeps
    # them all.
    shares = {binned_fit(x, y, max_bins=32, subsample=share)[1] for share in (0.625, 625, "auto")}
    assert len(shares) == 1 and reference not in shares
    classes = (y > np.median(y)).astype(float)
    assert (binned_fit(x, classes, max_bins=32, loss="log_loss", subsample="auto")[1]
            == binned_fit(x, classes, max_bins=32, loss="log_loss")[1])


def test_the_exact_engine_fits_every_row():
    x, y = data(300)
    reference = binned_fit(x, y, max_bins=None)[1]
    for every_row in ("auto", 1.0, 300):
        assert binned_fit(x, y, max_bins=None, subsample=every_row)[1] == reference
    with pytest.raises(ValueError, match="subsample = 0.5 draws rows for each tree, which the "
                                         "exact engine does not"):
        TrainingRun(x, y, 1, subsample=0.5)


THREADS_SCRIPT = textwrap.dedent("""
    import hashlib, sys
    import numpy as np
    from kav._training import TrainingRun
    rng = np.random.default_rng(3)
    n = int(sys.argv[4])
    x = rng.normal(size=(n, 5))
    y = np.sin(2 * x[:, 0]) + x[:, 1] * x[:, 2] + 0.3 * rng.normal(size=n)
    if sys.argv[2] == "missing":
        x[rng.uniform(size=x.shape) < 0.15] = np.nan
    run = TrainingRun(x, y, 4, n_trees=4, n_iter=12, max_bins=32, verbosity=0,
                      split_strategy=sys.argv[1], subsample=float(sys.argv[3]), held_out=x)
    run.run()
    scores = [run.held_out_prediction(), run.predict(x)]
    assert np.array_equal(scores[0].view(np.uint64), scores[1].view(np.uint64))
    model = run.finish()[0]
    print(hashlib.sha256(model).hexdigest(), [hashlib.sha256(s).hexdigest() for s in scores])
""")


# 40 000 rows are evaluated, and the stage weights' products summed, in several blocks of rows,
# which the pool shares out.
@pytest.mark.parametrize("strategy, values, subsample, n", [
    ("random", "complete", 1.0, 3000), ("top_k", "complete", 1.0, 3000),
    ("random", "missing", 1.0, 3000), ("random", "missing", 0.3, 3000),
    ("random", "missing", 0.3, 40_000)])
def test_the_same_model_for_any_thread_count(strategy, values, subsample, n):
    outputs = []
    for threads in ("1", "2"):
        env = dict(os.environ, OMP_NUM_THREADS=threads)
        outputs.append(subprocess.run([sys.executable, "-c", THREADS_SCRIPT, strategy, values,
                                       str(subsample), str(n)],
                                      check=True, env=env, capture_output=True,
                                      text=True).stdout)
    assert outputs[0] == outputs[1]


def test_a_binned_model_is_an_ordinary_model(tmp_path):
    from kav import KAVRegressor

    x, y = data(500)
    estimator = KAVRegressor(epochs=3, n_trees=2, n_iter=8, verbosity=0).fit(x, y)
    path = tmp_path / "binned.kav"
    estimator.model_.save(str(path))
    loaded = KAV.load(str(path))
    assert np.array_equal(loaded.predict(x), estimator.predict(x))
    copy = pickle.loads(pickle.dumps(estimator))
    assert np.array_equal(copy.predict(x), estimator.predict(x))
    assert estimator.feature_importances_.shape == (4,)
    curve = estimator.partial_dependence(x, 0, np.linspace(0, 1, 5))
    assert np.all(np.isfinite(curve.values if hasattr(curve, "values") else curve[0]))


def test_the_estimator_fits_the_training_runs_model():
    from kav import KAVRegressor

    x, y = data(600)
    y = y / np.std(y)  # a unit spread: the estimator fits y itself, as the run does
    params = dict(epochs=3, n_trees=3, n_iter=10, decay=0.9, min_interval_samples=5,
                  subsample="auto")
    estimator = KAVRegressor(max_bins=32, alpha_per_sample=0.0, early_stopping=False,
                             verbosity=0, **params).fit(x, y)
    args = dict(params)
    run = TrainingRun(x, y, args.pop("epochs"), max_bins=32, verbosity=0, **args)
    run.run()
    assert model_to_bytes(estimator.model_) == run.finish()[0]
