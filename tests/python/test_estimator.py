"""KAVRegressor: the scikit-learn estimator around KAV.fit."""

import copy
import inspect
import math
import os
import pickle
import re
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

import numpy as np
import pytest

sklearn = pytest.importorskip("sklearn")

from sklearn.base import clone  # noqa: E402
from sklearn.compose import ColumnTransformer  # noqa: E402
from sklearn.exceptions import NotFittedError  # noqa: E402
from sklearn.inspection import partial_dependence as sklearn_partial_dependence  # noqa: E402
from sklearn.model_selection import GridSearchCV, KFold, cross_val_score  # noqa: E402
from sklearn.pipeline import Pipeline  # noqa: E402
from sklearn.preprocessing import OneHotEncoder, StandardScaler  # noqa: E402
from sklearn.utils.estimator_checks import parametrize_with_checks  # noqa: E402
from sklearn.utils.validation import has_fit_parameter  # noqa: E402

from kav import KAV, KAVRegressor  # noqa: E402
from kav import _model_bytes  # noqa: E402

PARAMETERS_PAGE = Path(__file__).resolve().parents[2] / "docs" / "user_guide" / "estimator.md"
SMALL = dict(epochs=3, n_trees=3, n_iter=6, verbosity=0)


def friedman(n, seed=0, p=6):
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(n, p))
    y = (10 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20 * (x[:, 2] - 0.5) ** 2 + 10 * x[:, 3]
         + 5 * x[:, 4] + rng.normal(size=n))
    return x, y


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


def unit_spread(x, y):
    """The data with y of standard deviation 1, which the estimator fits unscaled: its fit
    is then that of KAV.fit with the same arguments (test_estimator_scale.py)."""
    return x, y / np.std(y)


@pytest.fixture(scope="module")
def data():
    return friedman(240)


@pytest.fixture(scope="module")
def fitted(data):
    return KAVRegressor(**SMALL).fit(*data)


# ---- scikit-learn conformance -----------------------------------------------------------------

# Weights are repeated rows only where nothing counts or draws rows and no penalty is weighed
# against the sums (see test_sample_weight.py for the fits where they are).
_NOT_REPEATED_ROWS = (
    "min_interval_samples counts rows, the random split strategy and subsample draw rows, "
    "decay='auto' and the penalties follow the number of rows, and a cut keeps two positions "
    "on its right: a row of weight 2 is not two rows there")
# The check's name before scikit-learn 1.7 and since.
_ROW_COUNTING = {name: _NOT_REPEATED_ROWS for name in (
    "check_sample_weight_equivalence", "check_sample_weight_equivalence_on_dense_data")}


@parametrize_with_checks([KAVRegressor(epochs=2, n_trees=2, n_iter=3, verbosity=0)],
                         expected_failed_checks=lambda estimator: _ROW_COUNTING)
def test_scikit_learn_conformance(estimator, check):
    check(estimator)


def test_import_kav_does_not_import_scikit_learn_or_data_frames():
    script = textwrap.dedent("""
        import sys, kav
        heavy = [m for m in ("sklearn", "scipy", "pandas", "polars") if m in sys.modules]
        assert not heavy, heavy
        assert dir(kav) == sorted(kav.__all__), dir(kav)  # the public names only
        sys.modules["sklearn"] = None  # as if scikit-learn were not installed
        try:
            kav.KAVRegressor
        except ImportError as error:
            assert "pip install scikit-learn" in str(error), error
            assert "bash scripts/setup.sh installs every optional" in str(error), error
        else:
            raise AssertionError("no ImportError without scikit-learn")
        del sys.modules["sklearn"]
        assert kav.KAVRegressor.__name__ == "KAVRegressor" and "sklearn" in sys.modules
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    with pytest.raises(AttributeError, match="no attribute 'KAVRegressors'"):
        import kav
        kav.KAVRegressors


# ---- parameters -------------------------------------------------------------------------------

# Defaults chosen by the cross-validated study of bench/README.md; early stopping has those
# of HistGradientBoostingRegressor, and every other parameter keeps the default of KAV.fit.
STUDIED_DEFAULTS = dict(epochs=10, decay="auto", n_trees=8, n_iter=80, alpha_per_sample=3e-5,
                        min_interval_samples=10)
QUIET = dict(verbosity=0)  # as HistGradientBoostingRegressor's verbose=0
EARLY_STOPPING = ("early_stopping", "validation_fraction", "n_iter_no_change", "tol")


def test_defaults_are_those_of_kav_fit_but_the_studied_ones():
    from sklearn.ensemble import HistGradientBoostingRegressor

    fit_defaults = {
        name: (math.inf if p.default is Ellipsis else p.default)
        for name, p in inspect.signature(KAV.fit).parameters.items()
        if name not in ("x", "y")
    }
    hgbr = HistGradientBoostingRegressor().get_params()
    stopping_defaults = {name: hgbr[name] for name in EARLY_STOPPING}
    assert KAVRegressor().get_params() == dict(fit_defaults, **STUDIED_DEFAULTS, **QUIET,
                                               **stopping_defaults, client=None, max_bins=255,
                                               subsample="auto",
                                               categorical_features="from_dtype")


@pytest.mark.parametrize("alpha, per_sample", [(0.0, 1e-3), (2.5, 1e-4), (2.5, 0)])
def test_alpha_per_sample_adds_a_penalty_scaled_by_rows_and_target_variance(
        data, alpha, per_sample):
    x, y = unit_spread(*data)
    estimator = KAVRegressor(alpha=alpha, alpha_per_sample=per_sample, seed=3, decay=0.8,
                             max_bins=None, **SMALL)
    params = estimator.get_params()
    for name in ("alpha", "alpha_per_sample", "client", "max_bins", "subsample",
                 "categorical_features", *EARLY_STOPPING):
        del params[name]
    estimator.fit(x, y)
    model, _ = KAV.fit(x, y, alpha=alpha + per_sample * len(y) * np.var(y), **params)
    assert np.array_equal(bits(estimator.predict(x)), bits(model.predict(x)))


@pytest.mark.parametrize("per_sample, error", [
    (-1e-4, ValueError), (math.nan, ValueError), (math.inf, ValueError),
    ("1e-4", TypeError), (True, TypeError),
])
def test_alpha_per_sample_must_be_a_finite_non_negative_number(data, per_sample, error):
    with pytest.raises(error, match="alpha_per_sample"):
        KAVRegressor(alpha_per_sample=per_sample, **SMALL).fit(*data)


def test_the_user_guide_lists_every_parameter_with_its_default():
    rows = dict(re.findall(r"^\| `(\w+)` \| `([^`]*)` \|", PARAMETERS_PAGE.read_text(), re.M))
    for name, default in KAVRegressor().get_params().items():
        assert name in rows, f"the user guide has no row for {name}"
        shown = f'"{default}"' if isinstance(default, str) else repr(default)
        assert rows[name] == shown, f"user guide's default of {name}: {rows[name]} != {shown}"


def test_parameters_round_trip_and_reach_kav_fit(data):
    x, y = unit_spread(*data)
    params = dict(epochs=2, decay=0.5, n_trees=3, n_iter=5, alpha=0.1, min_split_loss=0.01,
                  min_interval_samples=3, refinement_strategy="huber", tilt_tau=0.05,
                  tilt_rho=0.01, split_strategy="top_k", top_k=4, must_fill_all_k=False,
                  similarity_threshold=0.25, seed=7, verbosity=0)
    estimator = KAVRegressor(alpha_per_sample=0.0, max_bins=None, **params)
    assert clone(estimator).get_params() == estimator.get_params()
    assert estimator.set_params(seed=8).seed == 8
    estimator.set_params(seed=7).fit(x, y)
    model, result = KAV.fit(x, y, **params)
    assert np.array_equal(bits(estimator.predict(x)), bits(model.predict(x)))
    assert estimator.fit_result_.err == result.err
    assert np.array_equal(estimator.fit_result_.y_hat, result.y_hat)
    assert np.array_equal(estimator.fit_result_.residuals, result.residuals)
    assert estimator.get_params() == dict(KAVRegressor().get_params(),
                                          alpha_per_sample=0.0, max_bins=None, **params)


def test_a_failed_fit_leaves_the_estimator_unfitted(data):
    x, y = data
    estimator = KAVRegressor(**SMALL).fit(x[:, :3], y)
    estimator.set_params(split_strategy="Random")
    with pytest.raises(ValueError, match="The 'split_strategy' parameter"):
        estimator.fit(x, y)
    with pytest.raises(NotFittedError):
        estimator.predict(x)


# ---- inputs -----------------------------------------------------------------------------------

def _pandas(x):
    pd = pytest.importorskip("pandas")
    return pd.DataFrame(x, columns=[f"f{j}" for j in range(x.shape[1])])


def _polars(x):
    pl = pytest.importorskip("polars")
    return pl.DataFrame(x, schema=[f"f{j}" for j in range(x.shape[1])])


@pytest.mark.parametrize("convert, named", [
    (lambda x: x.tolist(), False),
    (np.asfortranarray, False),
    (_pandas, True),
    (_polars, True),
])
def test_array_likes_train_the_same_model(data, fitted, convert, named):
    x, y = data
    estimator = KAVRegressor(**SMALL).fit(convert(x), list(y))
    assert np.array_equal(bits(estimator.predict(convert(x))), bits(fitted.predict(x)))
    assert estimator.n_features_in_ == x.shape[1]
    assert hasattr(estimator, "feature_names_in_") == named
    if named:
        assert list(estimator.feature_names_in_) == [f"f{j}" for j in range(x.shape[1])]


def test_other_dtypes_are_converted_to_float64():
    rng = np.random.default_rng(3)
    x = rng.integers(0, 8, size=(120, 3))
    y = (x[:, 0] * 2 - x[:, 1]).astype(np.int32)
    reference = KAVRegressor(**SMALL).fit(x.astype(np.float64), y.astype(np.float64))
    for xt, yt in ((x, y), (x.astype(np.float32), y.astype(np.float32))):
        estimator = KAVRegressor(**SMALL).fit(xt, yt)
        assert np.array_equal(bits(estimator.predict(xt)), bits(reference.predict(x)))


def test_prediction_checks_columns(data, fitted):
    x, _ = data
    with pytest.raises(ValueError, match="X has 5 features, but KAVRegressor is expecting 6"):
        fitted.predict(x[:, :5])
    pd = pytest.importorskip("pandas")
    named = KAVRegressor(**SMALL).fit(_pandas(x), data[1])
    with pytest.raises(ValueError, match="feature names should match"):
        named.predict(_pandas(x).rename(columns={"f0": "g0"}))


def test_zero_epochs_predict_zero_with_zero_importances(data):
    x, y = data
    estimator = KAVRegressor(epochs=0, verbosity=0).fit(x, y)
    assert np.array_equal(estimator.predict(x), np.zeros(len(x)))
    assert np.array_equal(estimator.feature_importances_, np.zeros(x.shape[1]))


# ---- feature importances ----------------------------------------------------------------------

def test_feature_importances_are_the_normalised_combined_importance(data, fitted):
    x, _ = data
    combined = fitted.model_.compute_combined_feature_importance(x)[0]
    importances = fitted.feature_importances_
    assert importances.sum() == pytest.approx(1.0)
    np.testing.assert_allclose(importances, combined / combined.sum())
    # Feature 5 is noise; 3 and 4 enter linearly with large coefficients.
    assert importances[5] < min(importances[3], importances[4])


# ---- pickling and copying ---------------------------------------------------------------------

@pytest.fixture(params=["memfd", "temporary directory"])
def scratch_kind(request, monkeypatch, tmp_path):
    """Run the model codec through each of its two scratch files; yield the temp folder."""
    if request.param == "memfd":
        if _model_bytes._memfd() is None:
            pytest.skip("no memfd on this system")
    else:
        monkeypatch.setattr(_model_bytes, "_memfd", lambda: None)
    folder = tmp_path / "tmp"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    return folder


def test_fitted_estimator_pickles_and_copies_bit_for_bit(data, fitted, scratch_kind):
    x, _ = data
    expected = bits(fitted.predict(x))
    for copied in (pickle.loads(pickle.dumps(fitted)), copy.deepcopy(fitted), copy.copy(fitted)):
        assert isinstance(copied.model_, KAV) and copied.model_ is not fitted.model_
        assert np.array_equal(bits(copied.predict(x)), expected)
        assert copied.get_params() == fitted.get_params()
        assert copied.fit_result_.err == fitted.fit_result_.err
        np.testing.assert_array_equal(copied.feature_importances_, fitted.feature_importances_)
    assert isinstance(fitted.model_, KAV), "pickling must not change the original"
    assert list(scratch_kind.iterdir()) == []


def test_model_bytes_are_the_model_file(tmp_path, fitted):
    path = tmp_path / "model.kav"
    fitted.model_.save(str(path))
    assert _model_bytes.model_to_bytes(fitted.model_) == path.read_bytes()
    with pytest.raises(ValueError, match="Failed to deserialize KAV model: "):
        _model_bytes.model_from_bytes(b"not a model")


def test_unfitted_estimator_pickles():
    estimator = KAVRegressor(epochs=3, visualdb="run.db")
    copied = pickle.loads(pickle.dumps(estimator))
    assert copied.get_params() == estimator.get_params()
    assert not hasattr(copied, "model_")


# ---- partial dependence and ICE ---------------------------------------------------------------

def test_partial_dependence_matches_scikit_learn_brute_force(data, fitted):
    x, _ = data
    grid = np.linspace(0.05, 0.95, 7)
    ours = fitted.partial_dependence(x, 2, grid)
    reference = sklearn_partial_dependence(fitted, x, [2], custom_values={2: grid},
                                           kind="average", method="brute")
    np.testing.assert_allclose(ours.average, reference["average"][0], rtol=1e-10, atol=1e-10)
    assert ours.stage_parts.shape == (7, 2 * SMALL["epochs"])
    assert len(ours.stage_constants) == SMALL["epochs"]
    np.testing.assert_array_equal(ours.average, ours.stage_parts.sum(axis=1))


def test_partial_dependence_of_two_features_by_name(data):
    x, y = data
    frame = _pandas(x)
    estimator = KAVRegressor(**SMALL).fit(frame, y)
    points = np.array([[0.1, 0.9], [0.5, 0.5], [0.9, 0.2]])
    by_name = estimator.partial_dependence(frame, ["f1", "f0"], points)
    by_index = estimator.partial_dependence(frame, [1, -6], points)
    np.testing.assert_array_equal(by_name.average, by_index.average)
    expected = []
    for a, b in points:
        changed = x.copy()
        changed[:, 1], changed[:, 0] = a, b
        expected.append(estimator.predict(_pandas(changed)).mean())
    np.testing.assert_allclose(by_name.average, expected, rtol=1e-10)


def test_ice_curves_are_predictions_with_the_feature_replaced(data):
    x, y = data
    frame = _pandas(x)
    estimator = KAVRegressor(**SMALL).fit(frame, y)
    values = [0.0, 0.3, 1.0]
    ice = estimator.ice_curves(frame.iloc[:5], "f3", values)
    assert ice.curves.shape == (5, 3) and ice.stage_parts.shape == (5, 3, 2 * SMALL["epochs"])
    for t, v in enumerate(values):
        changed = x[:5].copy()
        changed[:, 3] = v
        np.testing.assert_allclose(ice.curves[:, t], estimator.predict(_pandas(changed)),
                                   rtol=1e-12, atol=1e-12)
    np.testing.assert_array_equal(ice.curves, estimator.ice_curves(frame.iloc[:5], 3, values).curves)


@pytest.mark.parametrize("call, error, message", [
    (lambda e, x: e.partial_dependence(x, "f0", [0.5]), ValueError, "fitted without column names"),
    (lambda e, x: e.partial_dependence(x, 6, [0.5]), ValueError, "feature index 6 out of range"),
    (lambda e, x: e.partial_dependence(x, True, [0.5]), TypeError, "column index or name"),
    (lambda e, x: e.partial_dependence(x, [0, 1], [0.5, 0.5]), ValueError,
     r"one column per feature \(2\)"),
    (lambda e, x: e.partial_dependence(x, [0, -6], [[0.5, 0.5]]), ValueError, "distinct"),
    (lambda e, x: e.ice_curves(x, 0, []), ValueError, "non-empty 1-D"),
    (lambda e, x: e.ice_curves(x[:, :5], 0, [0.5]), ValueError, "X has 5 features"),
])
def test_interpretation_argument_errors(data, fitted, call, error, message):
    with pytest.raises(error, match=message):
        call(fitted, data[0])


def test_unknown_feature_name(data):
    x, y = data
    estimator = KAVRegressor(**SMALL).fit(_pandas(x), y)
    with pytest.raises(ValueError, match="unknown feature name 'nope'"):
        estimator.ice_curves(_pandas(x), "nope", [0.5])


# ---- model selection and pipelines ------------------------------------------------------------

def test_cross_val_score(data):
    scores = cross_val_score(KAVRegressor(**SMALL), *data, cv=3)
    assert scores.shape == (3,) and np.all(scores > 0.5)


def test_grid_search_in_two_processes_matches_a_fit_here(data):
    x, y = data
    search = GridSearchCV(KAVRegressor(n_trees=3, verbosity=0),
                          {"n_iter": [2, 8], "epochs": [1, 3]}, cv=KFold(2), n_jobs=2)
    search.fit(x, y)
    assert len(search.cv_results_["params"]) == 4
    assert search.best_params_ == {"epochs": 3, "n_iter": 8}
    # Scores computed in the worker processes equal those of the same fit in this process.
    best = search.cv_results_["split0_test_score"][search.best_index_]
    train, test = next(KFold(2).split(x))
    here = KAVRegressor(n_trees=3, verbosity=0, **search.best_params_).fit(x[train], y[train])
    assert here.score(x[test], y[test]) == best


def test_pipeline_with_column_transformer():
    pd = pytest.importorskip("pandas")
    x, y = friedman(240, seed=5, p=5)
    frame = pd.DataFrame(x, columns=list("abcde"))
    frame["group"] = np.where(x[:, 0] > 0.5, "high", "low")
    y = y + np.where(frame["group"] == "high", 3.0, 0.0)
    pipeline = Pipeline([
        ("columns", ColumnTransformer([("scale", StandardScaler(), list("abcde")),
                                       ("group", OneHotEncoder(), ["group"])])),
        ("kav", KAVRegressor(**SMALL)),
    ])
    pipeline.fit(frame, y)
    assert pipeline.score(frame, y) > 0.7
    assert pipeline.named_steps["kav"].n_features_in_ == 7
    restored = pickle.loads(pickle.dumps(pipeline))
    assert np.array_equal(bits(restored.predict(frame)), bits(pipeline.predict(frame)))
