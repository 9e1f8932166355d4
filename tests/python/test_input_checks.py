"""Inputs that used to give a silent wrong result or fail late: NaN where a model is evaluated,
targets and features at scales where the fit's fixed floors decide, sizes no machine can hold,
and a boosted run driven epoch by epoch that is given bad data (test_training.py has the run
that cannot go on)."""

import warnings

import numpy as np
import pytest

from kav import KAV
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


NAN_CALLS = {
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
    "TrainingRun.predict": lambda m, x: trained_run().predict(x),
}


def trained_run():
    run = TrainingRun(X, Y, 1, n_trees=2, n_iter=3, verbosity=0)
    run.run()
    return run


@pytest.mark.parametrize("call", NAN_CALLS.values(), ids=NAN_CALLS.keys())
@pytest.mark.parametrize("rows", [5, 20000])  # small work keeps the lock, large releases it
def test_nan_where_a_model_is_evaluated_is_a_value_error_naming_row_and_column(
        model, call, rows):
    with pytest.raises(ValueError, match="must not be NaN: column 2 is NaN in row 3"):
        call(model, with_nan(3, 2, rows) if rows == 5 else np.vstack([with_nan(3, 2)] * 4000))


def test_nan_in_the_ice_range_is_a_value_error(model):
    with pytest.raises(ValueError, match="x_range: .* value 1 is NaN"):
        model.compute_ice_curves(X[:3], 0, np.array([0.5, np.nan]), X)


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
