"""KAVRegressor fits a target of any scale: it scales y by a power of two and the model back."""

import math
import warnings

import numpy as np
import pytest

pytest.importorskip("sklearn")

from kav import KAV, KAVRegressor  # noqa: E402
from kav._model_bytes import model_from_bytes, model_to_bytes  # noqa: E402
from kav._training import TrainingRun, scale_stage_weights  # noqa: E402
from kav.estimator._base import feature_exponents  # noqa: E402

SMALL = dict(epochs=3, n_trees=3, n_iter=6, verbosity=0)


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


def sine(n, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(n, 4))
    return x, np.sin(3 * x[:, 0]) + x[:, 1] * x[:, 2]


def r2(y, prediction):
    return 1 - np.mean((y - prediction) ** 2) / np.var(y)


@pytest.fixture(scope="module")
def large():
    """12 000 rows: early stopping is on by default."""
    x, y = sine(12_000)
    estimator = KAVRegressor(verbosity=0, epochs=10, n_trees=4)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        estimator.fit(x, y)
    return x, y, r2(y, estimator.predict(x))


@pytest.mark.parametrize("scale", [1e-4, 1e-3, 1e155, 1e-250])
def test_tiny_and_huge_targets_fit_as_well_as_the_unscaled_one(large, scale):
    x, y, unscaled_r2 = large
    assert unscaled_r2 > 0.99
    estimator = KAVRegressor(verbosity=0, epochs=10, n_trees=4)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # neither a convergence warning nor an overflow
        estimator.fit(x, y * scale)
    assert estimator.n_epochs_ >= 5
    prediction = estimator.predict(x)
    assert np.all(np.isfinite(prediction))
    assert r2(y, prediction / scale) == pytest.approx(unscaled_r2, abs=0.01)
    # The interpretation is in the target's units too.
    ice = estimator.ice_curves(x[:3], 0, [0.2, 0.8])
    assert np.allclose(ice.curves.sum(), ice.stage_parts.sum(), rtol=1e-9)
    assert np.all(np.abs(ice.curves) < 3 * scale)


@pytest.mark.parametrize("shift", [-40, 7])
@pytest.mark.parametrize("early_stopping", [False, True])
def test_a_power_of_two_times_y_gives_exactly_that_times_the_model(shift, early_stopping):
    x, y = sine(400, seed=1)
    y = 37.0 * y + 5.0  # spread far from 1: the estimator scales it
    params = dict(SMALL, epochs=5, early_stopping=early_stopping, n_iter_no_change=2)
    base = KAVRegressor(**params).fit(x, y)
    scaled = KAVRegressor(**params).fit(x, np.ldexp(y, shift))
    assert model_to_bytes(scaled.model_) == scale_stage_weights(model_to_bytes(base.model_),
                                                                shift)
    assert np.array_equal(bits(scaled.predict(x)), bits(np.ldexp(base.predict(x), shift)))
    assert scaled.fit_result_.err == math.ldexp(base.fit_result_.err, 2 * shift)
    for name in ("residuals", "y_hat"):
        assert np.array_equal(bits(getattr(scaled.fit_result_, name)),
                              bits(np.ldexp(getattr(base.fit_result_, name), shift)))
    for name in ("train_score_", "validation_score_"):
        assert np.array_equal(bits(getattr(scaled, name)),
                              bits(np.ldexp(getattr(base, name), 2 * shift)))
    assert np.array_equal(scaled.feature_importances_, base.feature_importances_)
    pd, base_pd = scaled.partial_dependence(x, 1, [0.1, 0.9]), base.partial_dependence(
        x, 1, [0.1, 0.9])
    assert np.array_equal(bits(pd.stage_parts), bits(np.ldexp(base_pd.stage_parts, shift)))
    ice, base_ice = scaled.ice_curves(x[:5], 2, [0.5]), base.ice_curves(x[:5], 2, [0.5])
    assert np.array_equal(bits(ice.curves), bits(np.ldexp(base_ice.curves, shift)))


def test_the_fit_is_that_of_kav_fit_on_y_scaled_and_folded_back():
    x, y = sine(300, seed=2)
    y = 1000.0 * y  # std about 380: fitted as y * 2**-9
    estimator = KAVRegressor(alpha=0.5, max_bins=None, **SMALL).fit(x, y)
    params = {k: v for k, v in estimator.get_params().items()
              if k not in ("alpha_per_sample", "early_stopping", "validation_fraction",
                           "n_iter_no_change", "tol", "client", "max_bins", "subsample",
                           "categorical_features")}
    scaled_y = np.ldexp(y, -9)
    assert 2 ** -0.5 <= np.std(scaled_y) < 2 ** 0.5
    params.update(decay=estimator.decay_, alpha=0.5 + 3e-5 * len(y) * np.var(scaled_y))
    model, result = KAV.fit(x, scaled_y, **params)
    assert model_to_bytes(estimator.model_) == scale_stage_weights(model_to_bytes(model), 9)
    assert estimator.fit_result_.err == math.ldexp(result.err, 18)


def test_a_target_of_unit_spread_is_fitted_unscaled():
    """Where y's spread already makes the power of two 1, the model is that of KAV.fit."""
    x, y = sine(300, seed=3)
    y = 1.2 * y / np.std(y)
    estimator = KAVRegressor(max_bins=None, **SMALL).fit(x, y)
    params = {k: v for k, v in estimator.get_params().items()
              if k not in ("alpha_per_sample", "early_stopping", "validation_fraction",
                           "n_iter_no_change", "tol", "client", "max_bins", "subsample",
                           "categorical_features")}
    params.update(decay=estimator.decay_, alpha=3e-5 * len(y) * np.var(y))
    model, result = KAV.fit(x, y, **params)
    assert model_to_bytes(estimator.model_) == model_to_bytes(model)
    assert np.array_equal(bits(estimator.predict(x)), bits(model.predict(x)))
    assert estimator.fit_result_.err == result.err


@pytest.mark.parametrize("y, exponent", [
    ([0.0, 0.0, 0.0], 0),                 # nothing to scale
    ([8.0, 8.0], -3),                     # constant: scaled by its magnitude
    ([-1e-300, -1e-300], 997),
    ([1.0, -1.0], 0),                     # std 1
    ([1.4, -1.4], 0), ([1.5, -1.5], -1),  # rounded at sqrt(2)
    ([3e300, -3e300, 1e300], -998),       # var(y) itself overflows
    ([5e-324, 0.0], 1075),                # subnormal
])
def test_the_power_of_two_is_the_nearest_to_one_over_the_spread(y, exponent):
    y = np.array(y)
    assert KAVRegressor()._target_exponent(y, None) == exponent
    if np.any(y):
        spread = np.std(np.ldexp(y, exponent)) or np.max(np.abs(np.ldexp(y, exponent)))
        assert 2 ** -0.5 <= spread < 2 ** 0.5


def test_a_constant_target_is_fitted_at_any_scale():
    x, _ = sine(50, seed=4)
    for value in (3.0, 3e-200, -3e200):
        prediction = KAVRegressor(**SMALL).fit(x, np.full(50, value)).predict(x)
        assert np.allclose(prediction, value, rtol=1e-6)


def test_stage_weights_beyond_the_floating_point_range_are_refused():
    x, y = sine(50, seed=5)
    model, _ = KAV.fit(x, y, 1, verbosity=0)
    with pytest.raises(ValueError, match=r"stage 0: its weight .* times 2\*\*1100 is beyond "
                                         r"the floating-point range"):
        scale_stage_weights(model_to_bytes(model), 1100)


def test_stage_weight_scaling_reads_the_model_as_load_does():
    x, y = sine(50, seed=6)
    data = model_to_bytes(KAV.fit(x, y, 2, verbosity=0)[0])
    assert scale_stage_weights(data, 0) == data  # decoded and encoded again, bit for bit
    with pytest.raises(ValueError, match="Failed to deserialize KAV model: "):
        scale_stage_weights(data[:-1], 1)
    with pytest.raises(TypeError):
        scale_stage_weights(data, 1.0)
    # A model fitted on data with missing values stays a version 2 file, exactly scaled.
    x[::3, 1] = np.nan
    run = TrainingRun(x, y, 2, max_bins=16, verbosity=0)
    run.run()
    data = run.finish()[0]
    scaled = scale_stage_weights(data, -5)
    assert scaled[:8] == data[:8] == b"KAVMODEL"
    assert np.array_equal(bits(model_from_bytes(scaled).predict(x)),
                          bits(np.ldexp(model_from_bytes(data).predict(x), -5)))


# ---- x at any scale ----------------------------------------------------------------------------

@pytest.mark.parametrize("max_bins, early_stopping", [(255, False), (None, False), (255, True)])
@pytest.mark.parametrize("exponent", [-30, -50, -200, -1000])
def test_features_of_tiny_values_fit_as_at_scale_one_bit_for_bit(exponent, max_bins,
                                                                 early_stopping):
    # sine's x lies in [0, 1): times 2**exponent it is fitted scaled back (the rows held out
    # for early stopping too), and the model, folded back into x's units, predicts on the
    # scaled x exactly what the fit on x does.
    x, y = sine(400)
    params = dict(SMALL, max_bins=max_bins, early_stopping=early_stopping)
    reference = KAVRegressor(**params).fit(x, y)
    scaled = KAVRegressor(**params).fit(np.ldexp(x, exponent), y)
    np.testing.assert_array_equal(bits(scaled.predict(np.ldexp(x, exponent))),
                                  bits(reference.predict(x)))
    assert scaled.model_.stage_predictors[0].combined_grid_tensor.splits[0][0] < 2.0 ** (
        exponent + 1)  # the model is in x's units


@pytest.mark.parametrize("scale", [1e-10, 1e-14, 1e-15, 1e-100, 1e-300, 5e-316])
@pytest.mark.parametrize("max_bins", [255, None])
def test_x_at_any_small_scale_fits_as_well_as_at_scale_one(scale, max_bins):
    x, y = sine(400)
    at_one = KAVRegressor(max_bins=max_bins, **SMALL).fit(x, y).score(x, y)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no tie or constant-model warning either
        scaled = KAVRegressor(max_bins=max_bins, **SMALL).fit(x * scale, y)
    # Subnormal values keep fewer bits of x: the fit is as good, not the same.
    assert scaled.score(x * scale, y) == pytest.approx(at_one, abs=0.02)


@pytest.mark.parametrize("column, exponent", [
    ([0.5, -1.0, 0.25], 0),            # scale one: fitted as it is
    ([1e6, 3.0, -2e9], 0),             # large values need nothing either
    ([2.0 ** -20, 0.0, -1e-7], 0),     # the smallest largest magnitude left as it is
    ([2.0 ** -21, 1e-9, 0.0], 20),     # tiny: into [0.5, 1)
    ([-3e-300, np.nan, np.inf], 994),  # only finite values count
    ([5e-324, 0.0, 0.0], 1073),        # subnormal
    ([0.0, 0.0, 0.0], 0),
    ([np.nan, np.nan, np.nan], 0),
])
def test_only_features_of_tiny_values_are_scaled(column, exponent):
    x = np.column_stack([np.array(column), np.ones(3)])
    assert feature_exponents(x).tolist() == [exponent, 0]
    peak = np.max(np.abs(np.where(np.isfinite(x[:, 0]), x[:, 0], 0.0)))
    if exponent:
        assert 0.5 <= np.ldexp(peak, exponent) < 1.0
