"""GridTensor.fit / predict, the grid attributes, and FitResult."""

import math

import numpy as np
import pytest

from kav import FitResult, GridTensor

ATTRIBUTES = ["scaling", "splits", "intervals", "mean_factor", "grid_values",
              "backbone_values", "tilt_values", "lambda_plus", "lambda_minus"]


def make_data(n=200, p=3, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1.0, 1.0, size=(n, p))
    y = np.where(x[:, 0] > 0.2, 2.0, -1.0) + 0.5 * x[:, 1] + 0.05 * rng.standard_normal(n)
    return x, y


def grid_state(grid):
    return {name: getattr(grid, name) for name in ATTRIBUTES}


@pytest.fixture(scope="module")
def fitted():
    x, y = make_data()
    grid, result = GridTensor.fit(x, y, 8, 10, 1.0)
    return x, y, grid, result


# ---- fit ----------------------------------------------------------------------------------------

def test_fit_returns_grid_then_result(fitted):
    x, y, grid, result = fitted
    assert type(grid) is GridTensor and type(result) is FitResult
    assert sum(len(s) for s in grid.splits) > 0
    np.testing.assert_array_equal(result.y_hat, grid.predict(x))
    np.testing.assert_array_equal(result.residuals, y - result.y_hat)
    assert result.err == pytest.approx(np.mean(result.residuals ** 2), rel=1e-12)
    # a fit that learned something beats the constant
    assert result.err < np.var(y)


def test_no_iterations_give_a_constant_grid():
    x, y = make_data(n=50)
    grid, result = GridTensor.fit(x, y, 0, 10, 1.0)
    assert grid.splits == [[], [], []]
    assert grid.intervals == [[(-math.inf, math.inf)]] * 3
    constant = grid.lambda_plus - grid.lambda_minus
    np.testing.assert_allclose(grid.predict(x), constant, rtol=1e-12)
    np.testing.assert_allclose(result.y_hat, constant, rtol=1e-12)
    assert result.err == pytest.approx(np.mean((y - constant) ** 2), rel=1e-12)


def test_defaults_and_seed_make_fits_repeatable():
    x, y = make_data()
    first, first_result = GridTensor.fit(x, y, 6, 5, 0.7)
    same = GridTensor.fit(x, y, 6, 5, 0.7, complexity_penalty=0.0, seed=42)[0]
    again = GridTensor.fit(x=x, y=y, n_iter=6, split_try=5, colsample_bytree=0.7)[0]
    assert grid_state(first) == grid_state(same) == grid_state(again)
    other_seeds = [grid_state(GridTensor.fit(x, y, 6, 5, 0.7, seed=s)[0]) for s in (1, 2, 3)]
    assert any(state != grid_state(first) for state in other_seeds)


def test_memory_layout_does_not_change_the_fit():
    x, y = make_data()
    x_before, y_before = x.copy(), y.copy()
    reference = GridTensor.fit(x, y, 6, 10, 1.0)
    wide = np.zeros((x.shape[0], 2 * x.shape[1]))
    wide[:, ::2] = x
    long = np.zeros(3 * y.size)
    long[::3] = y
    for xs, ys in [(np.asfortranarray(x), y), (wide[:, ::2], long[::3]),
                   (x[::-1][::-1], y[::-1].copy()[::-1])]:
        grid, result = GridTensor.fit(xs, ys, 6, 10, 1.0)
        assert grid_state(grid) == grid_state(reference[0])
        np.testing.assert_array_equal(result.y_hat, reference[1].y_hat)
    # inputs are only read
    np.testing.assert_array_equal(x, x_before)
    np.testing.assert_array_equal(y, y_before)


@pytest.mark.parametrize("case", ["nan feature", "nan target", "no rows", "length mismatch",
                                  "too many features"])
def test_unfittable_data_raises(case):
    x, y = make_data(n=20)
    if case == "nan feature":
        x[3, 1] = np.nan
    elif case == "nan target":
        y[5] = np.nan
    elif case == "no rows":
        x, y = x[:0], y[:0]
    elif case == "length mismatch":
        y = y[:-1]
    colsample = 2.0 if case == "too many features" else 1.0
    with pytest.raises(ValueError):
        GridTensor.fit(x, y, 3, 10, colsample)


def test_fit_argument_errors():
    x, y = make_data(n=20)
    with pytest.raises(OverflowError):
        GridTensor.fit(x, y, 3, 10, 1.0, seed=-1)
    with pytest.raises(TypeError, match="^argument 'y': "):
        GridTensor.fit(x, list(y), 3, 10, 1.0)
    with pytest.raises(TypeError, match="^argument 'split_try': "):
        GridTensor.fit(x, y, 3, 10.0, 1.0)
    with pytest.raises(TypeError, match="^GridTensor.fit\\(\\) missing 1 required"):
        GridTensor.fit(x, y, 3, 10)


# ---- predict ----------------------------------------------------------------------------------

def test_predict_reads_any_layout(fitted):
    x, _, grid, result = fitted
    for xs in (np.asfortranarray(x), np.repeat(x, 2, axis=0)[::2], x[::-1]):
        out = grid.predict(xs)
        assert out.dtype == np.float64 and out.flags.c_contiguous and out.shape == (len(xs),)
        np.testing.assert_array_equal(out, grid.predict(np.ascontiguousarray(xs)))
    np.testing.assert_array_equal(grid.predict(x[::-1])[::-1], result.y_hat)
    assert grid.predict(x[:0]).shape == (0,)


def test_predict_matches_the_grid_formula(fitted):
    x, _, grid, _ = fitted
    expected = []
    for row in x[:20]:
        plus, minus = grid.lambda_plus, grid.lambda_minus
        for j, value in enumerate(row):
            k = int(np.searchsorted(grid.splits[j], value, side="right"))
            b, t = grid.backbone_values[j][k], grid.tilt_values[j][k]
            plus *= b * math.exp(t)
            minus *= b * math.exp(-t)
        expected.append(plus - minus)
    np.testing.assert_allclose(grid.predict(x[:20]), expected, rtol=1e-12, atol=1e-12)


def test_predict_rejects_more_columns_than_features(fitted):
    x, _, grid, _ = fitted
    with pytest.raises(ValueError, match="^x has 4 columns, but the grid tensor has 3 features$"):
        grid.predict(np.hstack([x, x[:, :1]]))
    with pytest.raises(TypeError, match="^argument 'x': "):
        grid.predict(x.astype(np.float32))


# ---- attributes -------------------------------------------------------------------------------

def test_attribute_types_and_shapes(fitted):
    _, _, grid, _ = fitted
    assert isinstance(grid.scaling, float)
    assert isinstance(grid.lambda_plus, float) and isinstance(grid.lambda_minus, float)
    n_features = len(grid.splits)
    for name in ("splits", "intervals", "mean_factor", "backbone_values", "tilt_values"):
        value = getattr(grid, name)
        assert type(value) is list and len(value) == n_features
        assert all(type(feature) is list for feature in value)
    for j, splits in enumerate(grid.splits):
        assert splits == sorted(splits)
        assert len(grid.backbone_values[j]) == len(grid.tilt_values[j]) == len(splits) + 1
        intervals = grid.intervals[j]
        assert all(type(bounds) is tuple and len(bounds) == 2 for bounds in intervals)
        assert intervals[0][0] == -math.inf and intervals[-1][1] == math.inf
        assert [lo for lo, _ in intervals[1:]] == splits == [hi for _, hi in intervals[:-1]]


def test_mean_factor_is_b_cosh_t(fitted):
    _, _, grid, _ = fitted
    assert grid.grid_values == grid.mean_factor
    for b, t, m in zip(grid.backbone_values, grid.tilt_values, grid.mean_factor):
        np.testing.assert_allclose(m, np.array(b) * np.cosh(np.array(t)), rtol=1e-15)


def test_attributes_are_fresh_read_only_values(fitted):
    _, _, grid, _ = fitted
    splits = grid.splits
    assert splits is not grid.splits
    splits[0].append(99.0)
    assert 99.0 not in grid.splits[0]
    with pytest.raises(AttributeError):
        grid.scaling = 2.0
    with pytest.raises(AttributeError):
        grid.anything = 1
    assert all(getattr(GridTensor, name).__doc__ is None for name in ATTRIBUTES)


def test_members_are_registered_attributes_first():
    members = [name for name in vars(GridTensor) if not name.startswith("__")]
    assert members == ATTRIBUTES + ["predict", "fit"]
    assert [name for name in vars(FitResult) if not name.startswith("__")] == \
        ["residuals", "y_hat", "err"]


# ---- FitResult --------------------------------------------------------------------------------

def test_fit_result_arrays_are_created_once(fitted):
    _, y, _, result = fitted
    residuals = result.residuals
    assert residuals is result.residuals and result.y_hat is result.y_hat
    for array in (residuals, result.y_hat):
        assert array.dtype == np.float64 and array.flags.c_contiguous and array.shape == y.shape
    assert isinstance(result.err, float)
    with pytest.raises(AttributeError):
        result.err = 0.0


def test_fit_result_array_changes_are_seen_by_later_reads():
    x, y = make_data(n=30)
    _, result = GridTensor.fit(x, y, 2, 5, 1.0)
    result.residuals[0] = 123.0
    assert result.residuals[0] == 123.0


def test_fit_result_repr(fitted):
    _, _, _, result = fitted
    error = np.format_float_positional(result.err, trim="-")
    assert "e" not in error
    assert repr(result) == f"FitResult(error={error}, residuals={result.residuals}, " \
                           f"y_hat={result.y_hat})"


def test_fit_result_repr_writes_an_integral_error_without_fraction():
    x = np.array([[0.0], [1.0], [2.0], [3.0]])
    _, result = GridTensor.fit(x, np.array([-2.0, 0.0, 0.0, 2.0]), 0, 10, 1.0)
    assert result.err == 2.0
    assert repr(result) == f"FitResult(error=2, residuals={result.residuals}, " \
                           f"y_hat={result.y_hat})"
