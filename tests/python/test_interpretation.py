"""Feature importances, partial-dependence functions and ICE curves of KAV."""

import math
import re
import struct

import numpy as np
import pytest

from kav import KAV

P = 4


def friedman(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(n, P))
    y = (10 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20 * (x[:, 2] - 0.5) ** 2 + 10 * x[:, 3]
         + 0.1 * rng.standard_normal(n))
    return x, y


@pytest.fixture(scope="module")
def fitted():
    x, y = friedman(300, 0)
    model, _ = KAV.fit(x, y, 3, n_trees=4, n_iter=12, verbosity=0)
    assert len(model.stage_predictors) == 3
    assert all(s.scaling_minus is not None for s in model.stage_predictors)
    return model, x


# ---- independent reference: the two parts of a stage, from its grid's attributes ---------------

def interval_of(grid, j, values, missing=None):
    """The interval of every value of feature j: the number of splits <= value, clamped to the
    last backbone entry; NaN goes to missing[j] (to 0 without missing-value intervals)."""
    splits = np.asarray(grid.splits[j])
    k = np.minimum(np.searchsorted(splits, values, side="right"),
                   len(grid.backbone_values[j]) - 1)
    return np.where(np.isnan(values), 0 if missing is None else missing[j], k)


def factors(grid, j, values, missing=None):
    """(a+, a-) of feature j at every value."""
    k = interval_of(grid, j, values, missing)
    backbone = np.asarray(grid.backbone_values[j])
    tilt = np.asarray(grid.tilt_values[j])
    return backbone[k] * np.exp(tilt[k]), backbone[k] * np.exp(-tilt[k])


def stage_parts(stage, x, missing=None):
    """Scaled positive part and signed, scaled negative part of a stage on every row."""
    grid = stage.combined_grid_tensor
    plus = np.full(len(x), grid.lambda_plus)
    minus = np.full(len(x), grid.lambda_minus)
    for j in range(x.shape[1]):
        a_plus, a_minus = factors(grid, j, x[:, j], missing)
        plus, minus = plus * a_plus, minus * a_minus
    s_plus = 1.0 if stage.scaling_plus is None else stage.scaling_plus
    s_minus = 0.0 if stage.scaling_minus is None else stage.scaling_minus
    return s_plus * plus, -s_minus * minus


def interval_values(grid, j, values, missing=None):
    """(ln backbone, tilt) of the interval of every value of feature j."""
    k = interval_of(grid, j, values, missing)
    return np.log(np.asarray(grid.backbone_values[j])[k]), np.asarray(grid.tilt_values[j])[k]


# ---- hand-written model files -----------------------------------------------------------------

def _u64(value):
    return struct.pack("<Q", value)


def _f64(value):
    return struct.pack("<d", value)


def _optional(value):
    return b"\x00" if value is None else b"\x01" + _f64(value)


def _lists(lists, item=_f64):
    return _u64(len(lists)) + b"".join(_u64(len(inner)) + b"".join(map(item, inner))
                                       for inner in lists)


def grid_bytes(splits, backbone, tilt, lambda_plus=1.0, lambda_minus=0.0, missing=None):
    """A grid in the model file's layout; with `missing` (the interval of NaN per feature), in
    that of a version 2 file."""
    out = _lists(splits) + _lists([[1] * (len(s) + 1) for s in splits], _u64)
    out += _u64(len(splits))
    for feature in splits:
        bounds = [-math.inf, *feature, math.inf]
        out += _u64(len(bounds) - 1)
        for lo, hi in zip(bounds, bounds[1:]):
            out += _u64(2) + _optional(None if lo == -math.inf else lo)
            out += _optional(None if hi == math.inf else hi)
    out += _f64(1.0) + _lists(backbone) + _lists(tilt) + _f64(lambda_plus) + _f64(lambda_minus)
    if missing is not None:
        out += _u64(len(missing)) + b"".join(map(_u64, missing))
    return out


def stage_bytes(grid, scaling_plus=None, scaling_minus=None):
    # no trees, the primary grid, no candidate indices, Combined, scalings, no energy
    return (_u64(0) + grid + b"\x00" + struct.pack("<I", 2) + _optional(scaling_plus)
            + _optional(scaling_minus) + b"\x00")


def load_model(tmp_path, *stages, version=1):
    path = tmp_path / "model.bin"
    header = b"" if version == 1 else b"KAVMODEL" + struct.pack("<I", version)
    path.write_bytes(header + _u64(len(stages)) + b"".join(stages))
    return KAV.load(str(path))


def message(excinfo):
    return str(excinfo.value)


# ---- feature importance -----------------------------------------------------------------------

def test_per_stage_importance_is_the_population_variance_of_log_backbone_and_tilt(fitted):
    model, x = fitted
    data = x[:120].copy()
    first_split = model.stage_predictors[0].combined_grid_tensor.splits[0][0]
    data[0, 0] = first_split  # a value on a split belongs to the interval above it
    data[1, 2] = -np.inf  # below every split: interval 0
    backbone, tilt = model.compute_per_stage_feature_importance(data)
    assert backbone.shape == tilt.shape == (3, P)
    for l, stage in enumerate(model.stage_predictors):
        for j in range(P):
            log_b, d = interval_values(stage.combined_grid_tensor, j, data[:, j])
            assert backbone[l, j] == pytest.approx(np.var(log_b), rel=1e-9, abs=1e-15)
            assert tilt[l, j] == pytest.approx(np.var(d), rel=1e-9, abs=1e-15)
    assert backbone.sum() > 0 and tilt.sum() > 0


def test_aggregated_and_combined_importance_weight_stages_by_energy(fitted):
    model, x = fitted
    backbone, tilt = model.compute_per_stage_feature_importance(x)
    energies = np.array([np.mean(s.predict(x) ** 2) for s in model.stage_predictors])
    weights = energies / energies.sum()

    agg_b, agg_d, w = model.compute_aggregated_feature_importance(x)
    np.testing.assert_allclose(w, weights, rtol=1e-10)
    np.testing.assert_allclose(agg_b, w @ backbone, rtol=1e-12)
    np.testing.assert_allclose(agg_d, w @ tilt, rtol=1e-12)

    combined, comb_b, comb_d = model.compute_combined_feature_importance(x)
    np.testing.assert_array_equal(comb_b, agg_b)
    np.testing.assert_array_equal(comb_d, agg_d)
    np.testing.assert_array_equal(combined, agg_b + agg_d)
    np.testing.assert_array_equal(model.compute_combined_feature_importance(x, 1.0)[0], combined)
    np.testing.assert_array_equal(model.compute_combined_feature_importance(x, gamma=0)[0], agg_b)
    np.testing.assert_allclose(model.compute_combined_feature_importance(x, 2.5)[0],
                               agg_b + 2.5 * agg_d, rtol=1e-15)


def test_hand_built_stages_give_energy_weights_and_zero_importance_without_splits(tmp_path):
    # Stage A: feature 0 cut at 0.5 (backbone 1 | 3), feature 1 without splits but with a
    # constant factor 2 * e^0.3 that lambda_plus cancels: outputs 1, 1, 1, 3 -> energy 3.
    # Stage B: both parts, 3 - 2 = 1 on every row -> energy 1 (tests the sign of the minus part).
    lam = 1.0 / (2.0 * math.exp(0.3))
    stage_a = stage_bytes(grid_bytes([[0.5], []], [[1.0, 3.0], [2.0]], [[0.0, 0.0], [0.3]], lam))
    stage_b = stage_bytes(grid_bytes([[], []], [[1.0], [1.0]], [[0.0], [0.0]], 3.0, 2.0),
                          scaling_plus=1.0, scaling_minus=1.0)
    model = load_model(tmp_path, stage_a, stage_b)
    x = np.array([[0.0, 5.0], [0.2, -1.0], [0.4, 0.0], [1.0, 9.0]])

    backbone, tilt = model.compute_per_stage_feature_importance(x)
    var_a = np.var(np.log([1.0, 1.0, 1.0, 3.0]))
    np.testing.assert_allclose(backbone, [[var_a, 0.0], [0.0, 0.0]], rtol=1e-12, atol=1e-15)
    np.testing.assert_allclose(tilt, 0.0, atol=1e-15)

    agg_b, agg_d, w = model.compute_aggregated_feature_importance(x)
    np.testing.assert_allclose(w, [0.75, 0.25], rtol=1e-12)
    np.testing.assert_allclose(agg_b, [0.75 * var_a, 0.0], rtol=1e-12, atol=1e-15)

    silent = stage_bytes(grid_bytes([[], []], [[1.0], [1.0]], [[0.0], [0.0]], 0.0, 0.0))
    zero = load_model(tmp_path, silent, silent)
    assert zero.compute_aggregated_feature_importance(x)[2].tolist() == [0.5, 0.5]


def test_importance_on_one_sample_and_on_no_samples(fitted):
    model, x = fitted
    one = x[5:6]
    backbone, tilt = model.compute_per_stage_feature_importance(one)
    assert backbone.tolist() == tilt.tolist() == [[0.0] * P] * 3
    energies = np.array([s.predict(one)[0] ** 2 for s in model.stage_predictors])
    agg_b, agg_d, w = model.compute_aggregated_feature_importance(one)
    np.testing.assert_allclose(w, energies / energies.sum(), rtol=1e-10)
    assert agg_b.tolist() == agg_d.tolist() == [0.0] * P

    empty = x[:0]
    backbone, tilt = model.compute_per_stage_feature_importance(empty)
    assert np.isnan(backbone).all() and np.isnan(tilt).all() and backbone.shape == (3, P)
    agg_b, agg_d, w = model.compute_aggregated_feature_importance(empty)
    assert np.isnan(agg_b).all() and np.isnan(agg_d).all()
    np.testing.assert_array_equal(w, [1 / 3] * 3)
    assert np.isnan(model.compute_combined_feature_importance(empty)[0]).all()


def test_importance_errors(fitted):
    model, x = fitted
    wide = np.hstack([x, x[:, :1]])
    for method in (model.compute_per_stage_feature_importance,
                   model.compute_aggregated_feature_importance,
                   model.compute_combined_feature_importance):
        with pytest.raises(ValueError) as caught:
            method(wide)
        assert message(caught) == "Feature dimension mismatch: data has 5 features, but model has 4"
    with pytest.raises(TypeError, match="^argument 'data_x': "):
        model.compute_per_stage_feature_importance(x.astype(np.float32))

    empty_model, _ = KAV.fit(x, x[:, 0], 0, verbosity=0)
    backbone, tilt = empty_model.compute_per_stage_feature_importance(x)
    assert backbone.shape == tilt.shape == (0, P)
    for method in (empty_model.compute_aggregated_feature_importance,
                   empty_model.compute_combined_feature_importance):
        with pytest.raises(ValueError) as caught:
            method(x)
        assert message(caught) == "Model has no stages"


# ---- partial dependence -----------------------------------------------------------------------

def test_partial_dependence_without_fixed_features_is_the_mean_stage_output(fitted):
    model, x = fitted
    constants, values = model.compute_partial_dependence_function([], np.zeros((3, 0)), x)
    assert len(constants) == 3 and values.shape == (3, 6)
    for e, stage in enumerate(model.stage_predictors):
        c_plus, c_minus = constants[e]
        plus, minus = stage_parts(stage, x)
        assert c_plus == pytest.approx(plus.mean(), rel=1e-11)
        assert c_minus == pytest.approx(minus.mean(), rel=1e-11)
        assert c_plus + c_minus == pytest.approx(stage.predict(x).mean(), rel=1e-9, abs=1e-12)
        assert (values[:, 2 * e] == c_plus).all() and (values[:, 2 * e + 1] == c_minus).all()


def test_partial_dependence_is_the_average_over_data_with_fixed_features_replaced(fitted):
    model, x = fitted
    data = x[:80]
    fixed = [2, 0]
    fixed_values = np.array([[0.1, 0.9], [0.5, 0.5], [0.95, 0.05], [-np.inf, 0.3]])
    constants, values = model.compute_partial_dependence_function(fixed, fixed_values, data)
    assert values.shape == (4, 6)
    for r, row in enumerate(fixed_values):
        replaced = data.copy()
        replaced[:, fixed] = row
        for e, stage in enumerate(model.stage_predictors):
            plus, minus = stage_parts(stage, replaced)
            assert values[r, 2 * e] == pytest.approx(plus.mean(), rel=1e-11)
            assert values[r, 2 * e + 1] == pytest.approx(minus.mean(), rel=1e-11)

    # All features fixed, in a shuffled order: the stage columns add up to the prediction.
    order = [3, 1, 0, 2]
    rows = x[:6]
    _, values = model.compute_partial_dependence_function(order, rows[:, order], data)
    np.testing.assert_allclose(values.sum(axis=1), model.predict(rows), rtol=1e-10)


def test_partial_dependence_data_width_and_empty_data(fitted):
    model, x = fitted
    fixed_values = x[:3, [3]]
    reference = model.compute_partial_dependence_function([3], fixed_values, x)
    # a missing column of a fixed feature is never read; extra columns are ignored
    for data in (x[:, :3], np.hstack([x, x])):
        got = model.compute_partial_dependence_function([3], fixed_values, data)
        assert got[0] == reference[0]
        np.testing.assert_array_equal(got[1], reference[1])
    # a missing column of an averaged feature is the caller's mistake
    with pytest.raises(ValueError, match="^data_x has 3 columns but feature 3 of the model"):
        model.compute_partial_dependence_function([0], x[:3, [0]], x[:, :3])

    constants, values = model.compute_partial_dependence_function([1], x[:3, [1]], x[:0])
    assert all(math.isnan(c) for pair in constants for c in pair)
    assert values.shape == (3, 6) and np.isnan(values).all()


def test_first_order_functions_equal_single_feature_partial_dependence(fitted):
    model, x = fitted
    values_x = np.vstack([x[:5], [[-np.inf, -1.0, 2.0, np.inf]]])
    functions = model.compute_first_order_partial_dependence_functions(values_x, x)
    assert isinstance(functions, list) and len(functions) == P
    for j, (constants, values) in enumerate(functions):
        ref_constants, ref_values = model.compute_partial_dependence_function(
            [j], values_x[:, [j]], x)
        np.testing.assert_allclose(constants, ref_constants, rtol=1e-12)
        np.testing.assert_allclose(values, ref_values, rtol=1e-12)
        assert values.shape == (6, 6)


def test_first_order_leave_one_out_products_are_exact_with_tiny_factors(tmp_path):
    # Feature 0 has a factor near the fit's floor below 0.5. (A zero factor, which a loaded
    # model cannot hold, is the C++ test's.)
    grid = grid_bytes([[0.5], [0.0], []], [[1e-20, 2.0], [1.5, 0.5], [3.0]],
                      [[0.1, -0.2], [0.3, 0.0], [0.05]], 1.25, 0.75)
    model = load_model(tmp_path, stage_bytes(grid, 1.5, 0.5))
    x = np.array([[0.2, -1.0, 0.0], [0.7, 1.0, 1.0], [0.1, 2.0, 5.0], [0.4, -3.0, 1.0]])
    functions = model.compute_first_order_partial_dependence_functions(x, x)
    for j, (constants, values) in enumerate(functions):
        ref_constants, ref_values = model.compute_partial_dependence_function([j], x[:, [j]], x)
        assert np.isfinite(constants).all()
        np.testing.assert_allclose(constants, ref_constants, rtol=1e-14)
        np.testing.assert_allclose(values, ref_values, rtol=1e-14)
    # feature 1 puts rows 0 and 3 below its split, rows 1 and 2 above; feature 2 is flat
    c_plus, c_minus = functions[0][0][0]
    below, above = 1.5 * math.exp(0.3), 0.5
    expected = 1.5 * 1.25 * np.mean([below, above, above, below]) * 3.0 * math.exp(0.05)
    assert c_plus == pytest.approx(expected, rel=1e-14)
    assert c_minus < 0


# ---- ICE curves -------------------------------------------------------------------------------

def test_ice_curves_are_the_stage_parts_with_one_feature_replaced(fitted):
    model, x = fitted
    observations = x[:6]
    f = 1
    split = model.stage_predictors[1].combined_grid_tensor.splits[f][0]
    x_range = np.array([-1.0, 0.0, split, 0.5, 2.0, -np.inf])
    curves = model.compute_ice_curves(observations, f, x_range, x)
    assert curves.shape == (6, 6, 6) and curves.flags.c_contiguous
    for t, v in enumerate(x_range):
        replaced = observations.copy()
        replaced[:, f] = v
        for e, stage in enumerate(model.stage_predictors):
            plus, minus = stage_parts(stage, replaced)
            np.testing.assert_allclose(curves[:, t, 2 * e], plus, rtol=1e-11)
            np.testing.assert_allclose(curves[:, t, 2 * e + 1], minus, rtol=1e-11)

    # at each observation's own value the columns add up to the model's prediction
    own = model.compute_ice_curves(observations, 2, observations[:, 2].copy(), x)
    diagonal = own[np.arange(6), np.arange(6)].sum(axis=1)
    np.testing.assert_allclose(diagonal, model.predict(observations), rtol=1e-10)


# ---- models fitted on data with missing values -------------------------------------------------

MISSING = ([1, 2, 0], [0, 0, 1])  # per stage, the interval of NaN of each feature


def missing_model(tmp_path):
    """Two stages whose grids send NaN to intervals of their own (a version 2 file)."""
    a = grid_bytes([[0.5], [0.0, 1.0], []], [[1.0, 2.0], [1.5, 0.5, 3.0], [2.0]],
                   [[0.1, -0.2], [0.3, 0.0, 0.2], [0.05]], 1.25, 0.75, missing=MISSING[0])
    b = grid_bytes([[0.2], [], [0.5]], [[0.7, 1.3], [1.0], [0.8, 1.1]],
                   [[0.0, 0.4], [0.1], [-0.3, 0.2]], 0.5, 0.25, missing=MISSING[1])
    return load_model(tmp_path, stage_bytes(a, 1.5, 0.5), stage_bytes(b, 0.9, 1.1), version=2)


def test_nan_counts_for_the_missing_interval_in_every_explanation(tmp_path):
    model = missing_model(tmp_path)
    x = np.random.default_rng(2).uniform(-1.0, 2.0, size=(40, 3))
    x[::3, 0] = np.nan
    x[1::4, 1] = np.nan
    x[2::5, 2] = np.nan
    stages = model.stage_predictors
    np.testing.assert_allclose(
        model.predict(x), sum(sum(stage_parts(s, x, m)) for s, m in zip(stages, MISSING)),
        rtol=1e-12)
    # The missing rows count in the importances where they go.
    backbone, tilt = model.compute_per_stage_feature_importance(x)
    for l, (stage, missing) in enumerate(zip(stages, MISSING)):
        for j in range(3):
            log_b, d = interval_values(stage.combined_grid_tensor, j, x[:, j], missing)
            assert backbone[l, j] == pytest.approx(np.var(log_b), rel=1e-9, abs=1e-15)
            assert tilt[l, j] == pytest.approx(np.var(d), rel=1e-9, abs=1e-15)
    # Partial dependence over rows with NaN, at NaN and at a value; ICE curves alike.
    points = np.array([[np.nan], [0.7]])
    _, values = model.compute_partial_dependence_function([1], points, x)
    curves = model.compute_ice_curves(x[:5], 1, points[:, 0].copy(), x)
    for r, value in enumerate(points[:, 0]):
        replaced = x.copy()
        replaced[:, 1] = value
        assert values[r].sum() == pytest.approx(model.predict(replaced).mean(), rel=1e-12)
        np.testing.assert_allclose(curves[:, r].sum(axis=1), model.predict(replaced[:5]),
                                   rtol=1e-12)
    for j, (constants, values) in enumerate(
            model.compute_first_order_partial_dependence_functions(x[:6], x)):
        ref_constants, ref_values = model.compute_partial_dependence_function(
            [j], x[:6, [j]], x)
        np.testing.assert_allclose(constants, ref_constants, rtol=1e-12)
        np.testing.assert_allclose(values, ref_values, rtol=1e-12)


def test_absent_minus_scaling_zeroes_every_negative_column(tmp_path):
    grid = grid_bytes([[0.5, 0.8], []], [[1.0, 2.0, 2.0], [1.5]], [[0.2, -0.1, -0.1], [0.3]],
                      2.0, 1.0)
    model = load_model(tmp_path, stage_bytes(grid, 1.5, None), stage_bytes(grid, None, 0.5))
    x = np.array([[0.1, 0.0], [0.9, 1.0], [0.6, -2.0]])
    _, values = model.compute_partial_dependence_function([0], x[:, [0]], x)
    first_order = model.compute_first_order_partial_dependence_functions(x, x)
    curves = model.compute_ice_curves(x, 0, np.array([0.0, 1.0]), x)
    for negative in (values[:, 1], first_order[0][1][:, 1], first_order[1][1][:, 1],
                     curves[..., 1]):
        assert (negative == 0.0).all()
    # the second stage has no plus scaling: read as 1
    assert (values[:, 2] > 0).all() and (values[:, 3] < 0).all()
    np.testing.assert_allclose(curves.sum(axis=-1)[[0, 1, 2], [0, 1, 1]], model.predict(x),
                               rtol=1e-12)
    _, all_fixed = model.compute_partial_dependence_function([1, 0], x[:, [1, 0]], x)
    np.testing.assert_allclose(all_fixed.sum(axis=1), model.predict(x), rtol=1e-12)


# ---- validation -------------------------------------------------------------------------------

def test_validation_messages_in_their_order(fitted):
    model, x = fitted
    pdf = model.compute_partial_dependence_function
    first = model.compute_first_order_partial_dependence_functions
    ice = model.compute_ice_curves
    wide = np.hstack([x, x[:, :1]])
    r = np.array([0.5])
    none = np.array([])
    cases = [
        (lambda: pdf([2, 2], x[:, :1], x),
         "fixed_values must have 2 columns (one per fixed_indices), got 1"),
        (lambda: pdf([2, 2], x[:, :2], x), "fixed_indices must contain unique values"),
        (lambda: pdf([0, 4], x[:, :2], x), "Feature index 4 out of bounds (n_features=4)"),
        (lambda: pdf([2**64 - 1], x[:, :1], x),
         f"Feature index {2**64 - 1} out of bounds (n_features=4)"),
        (lambda: first(x, x[:0]), "data_x must contain at least one sample"),
        (lambda: first(x[:, :3], x[:0]), "data_x must contain at least one sample"),
        (lambda: first(x[:, :3], x),
         "values_x and data_x must have the same number of columns, got 3 and 4"),
        (lambda: first(wide, wide), "Feature count mismatch: values_x has 5 columns but grid has 4"),
        (lambda: ice(x, 4, none, x[:, :2]), "feature_index 4 out of bounds (n_features=4)"),
        (lambda: ice(x, 0, none, x[:, :3]),
         "observations and data_x must have the same number of columns, got 4 and 3"),
        (lambda: ice(x, 0, none, x), "x_range must contain at least one value"),
        (lambda: ice(wide, 0, r, wide),
         "Feature count mismatch: observations has 5 columns but grid has 4"),
        (lambda: ice(wide[:0], 0, r, wide),
         "Feature count mismatch: observations has 5 columns but grid has 4"),
    ]
    for call, expected in cases:
        with pytest.raises(ValueError) as caught:
            call()
        assert message(caught) == expected


def test_a_model_without_stages_gives_empty_stage_columns(fitted):
    _, x = fitted
    model, _ = KAV.fit(x, x[:, 0], 0, verbosity=0)
    constants, values = model.compute_partial_dependence_function([1], x[:3, [1]], x)
    assert constants == [] and values.shape == (3, 0)
    functions = model.compute_first_order_partial_dependence_functions(x[:3], x)
    assert [(c, v.shape) for c, v in functions] == [([], (3, 0))] * P
    assert model.compute_ice_curves(x[:3], 0, np.array([0.1, 0.2]), x).shape == (3, 2, 0)


# ---- layouts, inputs and malformed models -------------------------------------------------------

def test_strided_inputs_give_the_same_results_and_stay_untouched(fitted):
    model, x = fitted
    data = x[:50]
    values = x[50:55]
    x_range = np.linspace(-0.2, 1.2, 7)

    def run(data, values, x_range):
        return [
            *model.compute_per_stage_feature_importance(data),
            *model.compute_combined_feature_importance(data, 0.5),
            *model.compute_aggregated_feature_importance(data),
            model.compute_partial_dependence_function([3, 1], values[:, [3, 1]], data)[1],
            *(v for _, v in model.compute_first_order_partial_dependence_functions(values, data)),
            model.compute_ice_curves(values, 2, x_range, data),
        ]

    expected = run(data, values, x_range)
    wide = np.zeros((100, 2 * P))
    wide[::2, ::2] = data  # strided, neither C nor Fortran order
    wide_range = np.zeros(14)
    wide_range[::2] = x_range
    variants = [
        (np.asfortranarray(data), np.asfortranarray(values), x_range),
        (wide[::2, ::2], np.asfortranarray(values)[::1, ::1], wide_range[::2]),
    ]
    for data_v, values_v, range_v in variants:
        before = [data_v.copy(), values_v.copy(), range_v.copy()]
        got = run(data_v, values_v, range_v)
        for a, b in zip(got, expected):
            assert a.flags.c_contiguous and a.flags.owndata and a.dtype == np.float64
            np.testing.assert_array_equal(a, b)
        for after, copy in zip((data_v, values_v, range_v), before):
            np.testing.assert_array_equal(after, copy)


def test_an_interval_past_the_backbone_list_takes_its_last_value(tmp_path):
    # Three intervals of feature 0, two backbone values (and three tilts): a loaded file keeps
    # them as stored. The stage and every explanation clamp the interval to the last backbone
    # entry, and read its tilt there; the grid tensor's own prediction has no value for
    # interval 2. NaN takes interval 0.
    grid = grid_bytes([[1.0, 2.0], []], [[1.0, 2.0], [1.5]], [[0.0, 0.25, 0.5], [0.0]], 1.0, 0.5)
    model = load_model(tmp_path, stage_bytes(grid, 1.0, 1.0))
    x = np.array([[5.0, 0.0], [1.5, 0.0], [np.nan, 0.0]])
    expected_plus = np.array([2.0 * math.exp(0.25), 2.0 * math.exp(0.25), 1.0]) * 1.5
    expected_minus = np.array([2.0 * math.exp(-0.25), 2.0 * math.exp(-0.25), 1.0]) * 1.5 * 0.5
    np.testing.assert_allclose(model.predict(x), expected_plus - expected_minus, rtol=1e-15)
    np.testing.assert_allclose(model.stage_predictors[0].predict(x),
                               expected_plus - expected_minus, rtol=1e-15)
    ice = model.compute_ice_curves(x[:1], 0, np.array([5.0, 1.5, np.nan]), x)
    np.testing.assert_allclose(ice[0, :, 0], expected_plus, rtol=1e-15)
    np.testing.assert_allclose(ice[0, :, 1], -expected_minus, rtol=1e-15)
    _, pd_values = model.compute_partial_dependence_function([0], x[:, :1], x)
    np.testing.assert_allclose(pd_values.sum(axis=1), model.predict(x), rtol=1e-15)
    backbone, _ = model.compute_per_stage_feature_importance(x)
    assert backbone[0, 0] == pytest.approx(np.var(np.log([2.0, 2.0, 1.0])), rel=1e-12)
    with pytest.raises(ValueError, match=r"^grid tensor, feature 0: no backbone value for "
                                         r"interval 2 \(the backbone list has 2 entries\)$"):
        model.stage_predictors[0].combined_grid_tensor.predict(x)


METHODS = {
    "predict": lambda m, x: m.predict(x),
    "stage predict": lambda m, x: m.stage_predictors[0].predict(x),
    "per-stage importance": lambda m, x: m.compute_per_stage_feature_importance(x),
    "combined importance": lambda m, x: m.compute_combined_feature_importance(x),
    "aggregated importance": lambda m, x: m.compute_aggregated_feature_importance(x),
    "partial dependence": lambda m, x: m.compute_partial_dependence_function([1], x[:, 1:], x),
    "first-order": lambda m, x: m.compute_first_order_partial_dependence_functions(x, x),
    "ICE": lambda m, x: m.compute_ice_curves(x, 1, x[:, 0], x),
}


@pytest.mark.parametrize("splits, backbone, tilt, fault", [
    pytest.param([[0.5], []], [[1.0, 2.0]], [[0.0, 0.0], [0.0]],
                 "feature 1: no backbone value for interval 0 (the backbone list has 0 entries)",
                 id="backbone list missing"),
    pytest.param([[0.5], []], [[1.0, 2.0], []], [[0.0, 0.0], [0.0]],
                 "feature 1: no backbone value for interval 0 (the backbone list has 0 entries)",
                 id="empty backbone"),
    pytest.param([[0.5], []], [[1.0, 2.0], [1.0]], [[0.0, 0.0]],
                 "feature 1: no tilt value for interval 0 (the tilt list has 0 entries)",
                 id="tilt list missing"),
    pytest.param([[0.5], []], [[1.0, 2.0], [1.0]], [[0.0], [0.0]],
                 "feature 0: no tilt value for interval 1 (the tilt list has 1 entry)",
                 id="tilt list too short"),
])
@pytest.mark.parametrize("method", METHODS.values(), ids=METHODS.keys())
def test_a_model_no_rule_can_evaluate_loads_and_fails_where_it_is_evaluated(
        tmp_path, splits, backbone, tilt, fault, method):
    # Such a file loads as stored; the call that reaches the interval without a value raises a
    # ValueError naming the stage, the grid and the feature (never the internal error).
    model = load_model(tmp_path, stage_bytes(grid_bytes([[], []], [[1.0], [1.0]], [[0.0], [0.0]])),
                       stage_bytes(grid_bytes(splits, backbone, tilt, 1.0, 0.5)))
    x = np.array([[0.0, 0.0], [1.0, 3.0]])
    place = "combined grid, " if method is METHODS["stage predict"] else "stage 1, combined grid, "
    if method is METHODS["stage predict"]:
        method = lambda m, x: m.stage_predictors[1].predict(x)
    with pytest.raises(ValueError, match="^" + re.escape(place + fault) + "$"):
        method(model, x)


# ---- registration -----------------------------------------------------------------------------

def test_methods_are_registered_in_order_with_signatures_and_notes():
    names = [name for name in vars(KAV) if not name.startswith("_") and name != "stage_predictors"]
    assert names == ["fit", "load", "save", "predict",
                     "compute_per_stage_feature_importance",
                     "compute_aggregated_feature_importance",
                     "compute_combined_feature_importance",
                     "compute_partial_dependence_function",
                     "compute_first_order_partial_dependence_functions",
                     "compute_ice_curves"]
    assert KAV.compute_combined_feature_importance.__text_signature__ == (
        "($self, data_x, gamma=None)")
    columns = "[f+_epoch0, f-_epoch0, f+_epoch1, f-_epoch1, ...]"
    ols = "Constants include OLS scaling (computed with effective_lambda = scaling * lambda)"
    scaled = "Values have scaling applied: scaling_plus * f_+ and scaling_minus * (-f_-)"
    for method, signature, note in [
        (KAV.compute_partial_dependence_function,
         "($self, fixed_indices, fixed_values, data_x)", ols),
        (KAV.compute_first_order_partial_dependence_functions, "($self, values_x, data_x)", ols),
        (KAV.compute_ice_curves, "($self, observations, feature_index, x_range, data_x)",
         scaled),
    ]:
        assert method.__text_signature__ == signature
        lines = method.__doc__.splitlines()
        assert any(note in line for line in lines) and any(columns in line for line in lines)
