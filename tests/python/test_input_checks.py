"""Inputs that used to give a silent wrong result or fail late: NaN where a model fitted without
missing values is evaluated (it goes to interval 0, as -inf does), targets and features at
scales where the fit's fixed floors decide, sizes no machine can hold, and a boosted run driven
epoch by epoch that is given bad data (test_training.py has the run that cannot go on)."""

import warnings

import numpy as np
import pytest

from kav import KAV, shapley
from kav._training import TrainingRun

RNG = np.random.default_rng(0)
X = RNG.uniform(size=(200, 4))
Y = np.sin(3 * X[:, 0]) + X[:, 1] * X[:, 2]


@pytest.fixture(scope="module")
def model():
    return KAV.fit(X, Y, 2, verbosity=0)[0]


def with_nan(row, column, rows=5):
    x = X[:rows].copy()
    x[row, column] = np.nan
    return x


EVALUATIONS = {
    "KAV.predict": lambda m, x: m.predict(x),
    "StagePredictor.predict": lambda m, x: m.stage_predictors[0].predict(x),
    "GridTensor.predict (combined)":
        lambda m, x: m.stage_predictors[0].combined_grid_tensor.predict(x),
    "GridTensor.predict (tree)": lambda m, x: m.stage_predictors[1].grid_tensors[0].predict(x),
    "per-stage importance": lambda m, x: m.compute_per_stage_feature_importance(x),
    "aggregated importance": lambda m, x: m.compute_aggregated_feature_importance(x),
    "combined importance": lambda m, x: m.compute_combined_feature_importance(x),
    "partial dependence (data)":
        lambda m, x: m.compute_partial_dependence_function([0], X[:3, :1], x),
    "partial dependence (values)":
        lambda m, x: m.compute_partial_dependence_function([0, 1, 2, 3], x, X),
    "first-order (values)": lambda m, x: m.compute_first_order_partial_dependence_functions(x, X),
    "first-order (data)": lambda m, x: m.compute_first_order_partial_dependence_functions(X, x),
    "ICE (observations)": lambda m, x: m.compute_ice_curves(x, 0, np.array([0.5]), X),
    "ICE (data)": lambda m, x: m.compute_ice_curves(X[:3], 0, np.array([0.5]), x),
    "ICE (range)": lambda m, x: m.compute_ice_curves(X[:3], 2, x[:, 2], X),
    "Shapley values (rows)": lambda m, x: shapley.shap_values(m, x, X[:20]),
    "Shapley values (background)": lambda m, x: shapley.shap_values(m, X[:4], x),
    "Shapley values (marginal)": lambda m, x: shapley.shap_values(m, x, x, mode="marginal"),
}


def arrays(result):
    """The arrays and floats of a method's result, in order."""
    if isinstance(result, (tuple, list)):
        return [a for item in result for a in arrays(item)]
    return [np.asarray(result, dtype=np.float64)]


@pytest.mark.parametrize("call", EVALUATIONS.values(), ids=EVALUATIONS.keys())
@pytest.mark.parametrize("rows", [5, 20000])  # small work keeps the lock, large releases it
def test_nan_where_a_model_without_missing_values_is_evaluated_goes_to_interval_0(
        model, call, rows):
    # NaN compares false with every split and falls into the feature's first interval, as -inf
    # does (this model has no infinite split): the results agree bit for bit.
    def data(value):
        x = X[:5].copy()
        x[3, 2] = value
        return x if rows == 5 else np.vstack([x] * 4000)

    with_nan = arrays(call(model, data(np.nan)))
    with_lowest = arrays(call(model, data(-np.inf)))
    assert [a.tobytes() for a in with_nan] == [a.tobytes() for a in with_lowest]
    assert not any(np.isnan(a).any() for a in with_nan if a.ndim > 0 and a.size)


def test_shapley_values_of_rows_with_nan_add_up_to_the_prediction(model):
    rows = with_nan(3, 2, rows=6)
    rows[0] = np.nan
    for mode in shapley.MODES:
        values = shapley.shap_values(model, rows, X[:30], mode=mode)
        base = shapley.expected_value(model, X[:30], mode=mode)
        np.testing.assert_allclose(values.sum(axis=1) + base, model.predict(rows), rtol=1e-9)


def test_a_training_run_refuses_nan_where_it_learns_no_missing_values():
    # The estimator's early stopping scores its held-out rows with it: its check is the fit's.
    run = TrainingRun(X, Y, 1, n_trees=2, n_iter=3, verbosity=0)
    run.run()
    with pytest.raises(ValueError, match="must not be NaN: column 2 is NaN in row 3"):
        run.predict(with_nan(3, 2))


def fit_warnings(x, y, **options):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model, _ = KAV.fit(x, y, 3, verbosity=0, **options)
    return model, [str(w.message) for w in caught]


@pytest.mark.parametrize("scale, warned", [
    (1.0, False), (1e-10, False), (1e74, False),
    (1e-12, True), (1e-20, True), (1e-100, True), (1e77, True), (1e100, True),
])
def test_a_target_scale_where_the_floors_decide_warns_once(scale, warned):
    _, messages = fit_warnings(X, Y * scale)
    floors = [m for m in messages if "target" in m and "floors" in m]
    assert len(floors) == (1 if warned else 0), messages


ULP_PAIRS = np.column_stack([X[::2, 2], np.nextafter(X[::2, 2], 2.0)]).ravel()


@pytest.mark.parametrize("x, all_tied, partly_tied", [
    (X * 1e-15, "0, 1, 2, 3", None),
    (np.column_stack([X[:, 0], X[:, 1] * 1e-15, np.full(200, 5.0), X[:, 3]]), "1", None),
    # Rows 2k and 2k+1 of column 2 a unit in the last place apart: 100 merged pairs.
    (np.column_stack([X[:, :2], ULP_PAIRS, X[:, 3]]), None, "2: 100 pair(s)"),
    (np.column_stack([X[:, 0] * 1e-16, X[:, 1], ULP_PAIRS, X[:, 3]]), "0", "2: 100 pair(s)"),
    (X, None, None),
])
def test_features_whose_values_tie_without_being_equal_warn(x, all_tied, partly_tied):
    model, messages = fit_warnings(x, Y)
    every = [m for m in messages if "all distinct values" in m]
    some = [m for m in messages if "without being equal" in m]
    assert len(every) == (all_tied is not None), messages
    assert len(some) == (partly_tied is not None), messages
    if all_tied:
        assert f"feature(s) {all_tied}:" in every[0] and "tie threshold" in every[0]
    if partly_tied:
        assert f"feature(s) {partly_tied}" in some[0] and "0.0000000000000002220446049250313" in some[0]


def test_the_warnings_leave_the_model_as_it_was(tmp_path):
    # Warnings are all the change: the model of a warned fit is the one fitted without them.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            KAV.fit(X * 1e-15, Y, 2, verbosity=0)
    quiet, _ = fit_warnings(X * 1e-15, Y)
    assert all(len(s) == 0 for s in quiet.stage_predictors[0].combined_grid_tensor.splits)


@pytest.mark.parametrize("options, argument", [
    (dict(n_trees=2**62), "n_trees"),
    (dict(n_trees=2**32), "n_trees"),
    (dict(n_trees=2**56), "n_trees"),
    (dict(epochs=2**31), "epochs"),
    (dict(epochs=2**48), "epochs"),
    (dict(epochs=2**20, n_trees=2**20), "n_trees"),
])
@pytest.mark.parametrize("fit", ["KAV.fit", "TrainingRun"])
def test_absurd_sizes_are_refused_up_front_naming_the_argument(options, argument, fit):
    options = dict(epochs=3, verbosity=0) | options
    with pytest.raises(ValueError, match=f"^{argument} = {options[argument]} is too large"):
        if fit == "KAV.fit":
            KAV.fit(X, Y, **options)
        else:
            TrainingRun(X, Y, **options)


@pytest.mark.parametrize("x, y, message", [
    (X, np.where(np.arange(200) == 7, np.nan, Y), "y is NaN in row 7"),
    (X, np.where(np.arange(200) == 9, np.inf, Y), "y is inf in row 9"),
    (with_nan(4, 1, 200), Y, "column 1 is NaN in row 4"),
    (X, Y[:100], "x has 200 rows but y has 100 entries"),
])
def test_training_run_checks_its_data_at_construction(x, y, message):
    with pytest.raises(ValueError, match=message):
        TrainingRun(x, y, 2, n_trees=2, verbosity=0)
