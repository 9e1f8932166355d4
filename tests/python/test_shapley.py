"""Exact Shapley values (kav.shapley, KAVRegressor.shap_values): the brute-force oracle over
every coalition in both background modes, efficiency, dummies, the shap package's view of
them, errors, pickling, and long explanations that release the interpreter and stop on Ctrl-C."""

import itertools
import math
import pickle
import random
import signal
import subprocess
import sys
import textwrap
import time
from collections import Counter

import numpy as np
import pytest

import kav
from kav import KAV, KAVRegressor, _explain, shapley
from kav._model_bytes import model_to_bytes
from interpreter_ticks import ticks_during

P = 5  # features of the small model; feature 3 is constant, so no stage splits it


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(3)
    x = rng.normal(size=(600, P))
    x[:, 3] = 0.5
    y = x[:, 0] * x[:, 1] + np.sin(2 * x[:, 2]) + 0.5 * x[:, 4] + 0.1 * rng.normal(size=600)
    return x, y


@pytest.fixture(scope="module")
def model(data):
    x, y = data
    fitted, _ = KAV.fit(x, y, epochs=4, n_trees=3, n_iter=12, verbosity=0, seed=5)
    return fitted


@pytest.fixture(scope="module")
def missing_data(data):
    """The data with missing values in features 0, 2 and 4."""
    x, y = data
    x = x.copy()
    x[::5, 0] = np.nan
    x[1::4, 2] = np.nan
    x[2::7, 4] = np.nan
    return x, np.where(np.isnan(x[:, 0]), y - 1.0, y)


@pytest.fixture(scope="module")
def missing_model(missing_data):
    """A model fitted (binned) on data with missing values: NaN picks an interval."""
    from kav._model_bytes import model_from_bytes
    from kav._training import TrainingRun

    run = TrainingRun(*missing_data, 4, n_trees=3, n_iter=12, max_bins=64, verbosity=0, seed=5)
    run.run()
    return model_from_bytes(run.finish()[0])


def coalition_values(model, rows, background):
    """v(S) for every coalition S (bit j: feature j from the row) and every row: the mean
    over the background rows of the model's predictions of the composed rows."""
    masks = np.array([[(s >> j) & 1 for j in range(P)] for s in range(2 ** P)], dtype=bool)
    composed = np.where(masks[None, :, None, :], rows[:, None, None, :],
                        background[None, None, :, :])
    predictions = model.predict(composed.reshape(-1, P)).reshape(composed.shape[:3])
    return predictions.mean(axis=2)  # (rows, coalitions)


def brute_force(v):
    """Shapley values and interaction values (shap's convention) from v(S) by definition."""
    n = v.shape[0]
    values = np.zeros((n, P))
    interactions = np.zeros((n, P, P))
    for i in range(P):
        for s in range(2 ** P):
            if s >> i & 1:
                continue
            k = bin(s).count("1")
            weight = math.factorial(k) * math.factorial(P - k - 1) / math.factorial(P)
            values[:, i] += weight * (v[:, s | 1 << i] - v[:, s])
            for j in range(P):
                if j == i or s >> j & 1:
                    continue
                w = math.factorial(k) * math.factorial(P - k - 2) / math.factorial(P - 1)
                interactions[:, i, j] += 0.5 * w * (v[:, s | 1 << i | 1 << j] - v[:, s | 1 << i]
                                                    - v[:, s | 1 << j] + v[:, s])
    for i in range(P):  # the diagonal is still 0
        interactions[:, i, i] = values[:, i] - interactions[:, i].sum(axis=1)
    return values, interactions


def assert_relative(actual, expected, scale):
    np.testing.assert_allclose(actual, expected, rtol=0, atol=1e-9 * scale)


@pytest.mark.parametrize("mode", ["joint", "marginal"])
@pytest.mark.parametrize("missing", [False, True], ids=["complete", "missing values"])
def test_values_match_the_brute_force_oracle(request, mode, missing):
    # With missing values, rows and background rows hold NaN, which the oracle's predictions
    # send where the model sends it.
    model = request.getfixturevalue("missing_model" if missing else "model")
    x, _ = request.getfixturevalue("missing_data" if missing else "data")
    rows = x[:6]
    background = x[100:104]
    assert np.isnan(rows).any() == np.isnan(background).any() == missing
    # The marginal background is the product of the columns' distributions: the oracle
    # averages over every combination of the background's values, feature by feature.
    oracle_rows = (background if mode == "joint"
                   else np.array(list(itertools.product(*background.T))))
    v = coalition_values(model, rows, oracle_rows)
    values, interactions = brute_force(v)
    scale = max(1.0, np.abs(v).max())

    assert_relative(shapley.shap_values(model, rows, background, mode=mode), values, scale)
    assert_relative(shapley.shap_interaction_values(model, rows, background, mode=mode),
                    interactions, scale)
    base = shapley.expected_value(model, background, mode=mode)
    assert_relative(base, v[:, 0].mean(), scale)  # v(empty set) is the base value


def test_efficiency_dummy_and_the_estimators_default_background(data):
    x, y = data
    est = KAVRegressor(epochs=6, n_trees=4, n_iter=20, verbosity=0, early_stopping=False)
    est.fit(x, y)
    rows = x[:300]
    prediction = est.predict(rows)
    scale = np.abs(prediction).max()
    # The default background is the product of the training columns' marginals.
    values = est.shap_values(rows)
    assert est.expected_value_ == pytest.approx(
        shapley.expected_value(est.model_, x, mode="marginal"), rel=1e-12)
    assert est.marginal_factor_means_.shape == (12, P)
    assert_relative(values.sum(axis=1), prediction - est.expected_value_, scale)
    assert np.all(values[:, 3] == 0.0)  # no stage splits the constant feature
    assert_relative(values, shapley.shap_values(est.model_, rows, x, mode="marginal"), scale)
    # Given rows are a joint background by default, whose base value is their mean prediction.
    background = x[::7]
    joint = est.shap_values(rows, background)
    assert_relative(joint.sum(axis=1), prediction - est.predict(background).mean(), scale)
    assert np.all(joint[:, 3] == 0.0)
    assert_relative(est.shap_values(rows, background, mode="marginal").sum(axis=1),
                    prediction - shapley.expected_value(est.model_, background, mode="marginal"),
                    scale)
    interactions = est.shap_interaction_values(rows[:20])
    assert_relative(interactions.sum(axis=2), values[:20], scale)
    assert_relative(interactions, interactions.transpose(0, 2, 1), scale)
    # The package-level function is kav.shapley's.
    assert kav.shap_values is shapley.shap_values


def test_an_estimator_fitted_with_missing_values_explains_rows_with_nan(missing_data):
    x, y = missing_data
    est = KAVRegressor(epochs=4, n_trees=3, n_iter=10, verbosity=0, early_stopping=False)
    est.fit(x, y)
    rows = x[:60]
    assert np.isnan(rows).any(axis=1).sum() > 20
    prediction = est.predict(rows)
    scale = np.abs(prediction).max()
    # The training rows' marginals (NaN in them) and given rows with NaN as backgrounds.
    values = est.shap_values(rows)
    assert_relative(values.sum(axis=1), prediction - est.expected_value_, scale)
    background = x[::9]
    assert_relative(est.shap_values(rows, background).sum(axis=1),
                    prediction - est.predict(background).mean(), scale)
    interactions = est.shap_interaction_values(rows[:10], background, mode="marginal")
    assert_relative(interactions.sum(axis=(1, 2)),
                    prediction[:10] - shapley.expected_value(est.model_, background,
                                                             mode="marginal"), scale)
    # The partial dependence and ICE curves at NaN are those of the missing group.
    missing = rows.copy()
    missing[:, 0] = np.nan
    pd = est.partial_dependence(rows, 0, [np.nan, 0.25])
    assert pd.average[0] == pytest.approx(est.predict(missing).mean(), rel=1e-9)
    ice = est.ice_curves(rows, 0, [0.25, np.nan])
    np.testing.assert_allclose(ice.curves[:, 1], est.predict(missing), rtol=1e-9)
    importances = est.feature_importances_
    assert importances.sum() == pytest.approx(1.0) and importances[0] > 0


def test_a_pickled_estimator_explains_alike(data):
    x, y = data
    est = KAVRegressor(epochs=3, n_trees=2, n_iter=8, verbosity=0).fit(x, y)
    twin = pickle.loads(pickle.dumps(est))
    assert twin.expected_value_ == est.expected_value_
    np.testing.assert_array_equal(twin.shap_values(x[:50]), est.shap_values(x[:50]))
    # An estimator pickled before the background was kept needs background rows.
    state = est.__getstate__()
    del state["marginal_factor_means_"], state["expected_value_"]
    old = KAVRegressor.__new__(KAVRegressor)
    old.__setstate__(state)
    with pytest.raises(ValueError, match="background rows are needed"):
        old.shap_values(x[:5])
    assert old.shap_values(x[:5], x[:20]).shape == (5, P)


def test_caller_errors_name_the_argument(model, data):
    x, y = data
    nan_rows = x[:4].copy()
    nan_rows[2, 1] = np.nan
    cases = [
        (lambda: shapley.shap_values(model, x[0], x[:3]), "X must be a 2-D array"),
        (lambda: shapley.shap_values(model, x[:3, :4], x[:3]),
         "X has 4 columns but the model has 5 features"),
        (lambda: shapley.shap_values(model, x[:3], x[:0]),
         "background must contain at least one row"),
        (lambda: shapley.shap_values(model, x[:3], x[:0], mode="marginal"),
         "background must contain at least one row"),
        (lambda: shapley.shap_values(model, x[:3], x[:3, :4]),
         "background has 4 columns but the model has 5 features"),
        (lambda: shapley.shap_values(model, x[:3], [[1, 2]]), "background has 2 columns"),
        (lambda: shapley.shap_values(model, x[:3], x[:3], mode="exact"), "mode must be one of"),
        (lambda: shapley.shap_values(model, x[:3], "rows"), "background must be a 2-D array"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError, match=message):
            call()
    with pytest.raises(TypeError, match="model must be a kav.KAV"):
        shapley.shap_values("model", x[:3], x[:3])

    est = KAVRegressor(epochs=2, n_trees=2, n_iter=4, verbosity=0).fit(x, y)
    estimator_cases = [
        (lambda: est.shap_values(x[:3, :4]), "X has 4 features"),
        (lambda: est.shap_values(nan_rows),
         "X contains NaN, but the model was fitted on data without missing values"),
        (lambda: est.shap_values(x[:3], x[:0]), "background must contain at least one row"),
        (lambda: est.shap_values(x[:3], nan_rows),
         "background contains NaN, but the model was fitted on data without missing values"),
        (lambda: est.shap_values(x[:3], x[:3, :4]),
         "background has 4 columns but the model has 5 features"),
        (lambda: est.shap_values(x[:3], mode="joint"), "mode='joint' needs background rows"),
        (lambda: est.shap_interaction_values(x[:3], mode="both"), "mode must be one of"),
    ]
    for call, message in estimator_cases:
        with pytest.raises(ValueError, match=message):
            call()


def test_data_frames_keep_their_column_names(data):
    pd = pytest.importorskip("pandas")
    x, y = data
    names = ["a", "b", "c", "d", "e"]
    frame = pd.DataFrame(x, columns=names)
    est = KAVRegressor(epochs=2, n_trees=2, n_iter=6, verbosity=0).fit(frame, y)
    np.testing.assert_array_equal(est.shap_values(frame.iloc[:5], frame.iloc[:9]),
                                  shapley.shap_values(est.model_, x[:5], x[:9]))
    with pytest.raises(ValueError, match="background has the columns"):
        est.shap_values(frame.iloc[:5], frame.iloc[:9, ::-1])
    pytest.importorskip("shap")
    assert est.explain(frame.iloc[:5]).feature_names == names


def test_shap_explanations_match_the_shap_packages_exact_explainer(model, data):
    shap = pytest.importorskip("shap")
    x, _ = data
    rows, background = x[:8], x[200:230]
    ours = shapley.explanation(model, rows, background, feature_names=list("abcde"))
    theirs = shap.explainers.Exact(
        model.predict, shap.maskers.Independent(background, max_samples=len(background)))(rows)
    scale = np.abs(model.predict(rows)).max()
    assert_relative(ours.values, theirs.values, scale)
    assert_relative(ours.base_values, theirs.base_values, scale)
    np.testing.assert_array_equal(ours.data, rows)
    assert ours.feature_names == list("abcde")


def test_an_explanation_without_shap_says_how_to_install_it(model, data, monkeypatch):
    x, _ = data
    monkeypatch.setitem(sys.modules, "shap", None)  # as if shap were not installed
    with pytest.raises(ImportError, match=r"needs shap: pip install shap \(in a kav checkout, "
                                          r"bash scripts/setup.sh installs"):
        shapley.explanation(model, x[:2], x[:10])


def test_shap_plots_draw_our_explanations(data):
    shap = pytest.importorskip("shap")
    pytest.importorskip("matplotlib")
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    x, y = data
    est = KAVRegressor(epochs=2, n_trees=2, n_iter=6, verbosity=0).fit(x, y)
    explanation = est.explain(x[:40])
    np.testing.assert_array_equal(explanation.values, est.shap_values(x[:40]))
    assert np.all(explanation.base_values == est.expected_value_)
    shap.plots.waterfall(explanation[0], show=False)
    plt.close("all")
    shap.plots.beeswarm(explanation, show=False)
    plt.close("all")


def test_importing_kav_loads_neither_the_explainer_nor_shap():
    code = ("import sys, kav; assert 'kav._explain' not in sys.modules; "
            "import kav.shapley, kav.estimator; assert 'shap' not in sys.modules")
    subprocess.run([sys.executable, "-c", code], check=True)


def test_damaged_model_bytes_fail_cleanly(data):
    """The explainer decodes the model file's bytes as KAV.load does: damaged ones are refused
    with a ValueError (of the decoding, a column count or an interval without values) or
    explained, never an internal error or a crash (the sanitizer build of CI runs more
    cases)."""
    from test_model_fuzz import CASES, REFUSALS, mutate

    x, y = data
    blobs = [model_to_bytes(KAV.fit(x[:80, :3], y[:80], epochs=e, n_trees=2, n_iter=5,
                                    verbosity=0)[0]) for e in (0, 1, 2)]
    rows = x[:6, :3].copy()
    rows[1] = np.inf
    rnd = random.Random(11)
    outcomes = Counter()
    for case in range(CASES // 3):
        _, damaged = mutate(blobs[case % len(blobs)], rnd)
        try:
            means = _explain.factor_means(damaged, rows)
            values = [_explain.marginal_values(damaged, rows, means),
                      _explain.joint_values(damaged, rows, rows, True)]
        except ValueError as error:
            assert ("deserialize" in str(error) or "features" in str(error)
                    or REFUSALS.search(str(error))), error
            outcomes["refused"] += 1
            continue
        assert values[0].shape == (6, 3) and values[1].shape == (6, 3, 3)
        outcomes["works"] += 1
    assert outcomes["works"] and outcomes["refused"], outcomes


INTERRUPTED_EXPLANATION = textwrap.dedent("""
    import numpy as np
    from kav import KAV, shapley

    rng = np.random.default_rng(0)
    x = rng.normal(size=(3000, 8))
    model, _ = KAV.fit(x, x[:, 0] * x[:, 1] + x[:, 2], epochs=10, n_trees=2, n_iter=30,
                       verbosity=0)
    rows = np.repeat(x, 200, axis=0)  # minutes of work against 3000 background rows
    print("explaining", flush=True)
    try:
        shapley.shap_values(model, rows, x)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        # The process goes on as usual.
        print(shapley.shap_values(model, x[:2], x[:5]).shape, flush=True)
""")


def test_ctrl_c_stops_a_long_explanation():
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED_EXPLANATION],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "explaining\n"
        time.sleep(1.0)
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        assert child.stdout.readline() == "interrupted\n"
        reaction = time.monotonic() - sent
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
    assert reaction < 1.0, reaction
    assert out == "(2, 8)\n", err


def test_other_threads_run_during_a_long_explanation(model, data):
    x, _ = data
    rows = np.repeat(x, 20, axis=0)
    ticks, elapsed = ticks_during(lambda: shapley.shap_values(model, rows, x[:50]))
    assert ticks >= max(10, 0.25 * elapsed / 0.01), (ticks, elapsed)
