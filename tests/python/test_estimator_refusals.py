"""What the estimator and the plots refuse, or now handle, instead of failing later or
answering with nothing: penalties that make every fit constant, dates, infinite or empty
interpretation inputs, features that are no column index, ranges that cannot be drawn."""

import re
import warnings

import numpy as np
import pytest

from kav import KAVRegressor

RNG = np.random.default_rng(0)
X = RNG.uniform(-1, 1, (300, 3))
Y = 3 * X[:, 0] * X[:, 1] + X[:, 2] + 0.1 * RNG.standard_normal(300)


@pytest.fixture(scope="module")
def fitted():
    return KAVRegressor(epochs=3, n_trees=3).fit(X, Y)


@pytest.mark.parametrize("params, refused", [
    (dict(alpha_per_sample=0.0, tilt_tau=0.0), True),
    (dict(alpha=0.0, alpha_per_sample=0.0, tilt_tau=0.0, max_bins=None), True),
    (dict(alpha_per_sample=0.0, tilt_tau=0.0, alpha=1e-3), False),
    (dict(alpha_per_sample=0.0), False),
    (dict(tilt_tau=0.0), False),
])
def test_all_penalties_zero_is_refused_saying_why(params, refused):
    estimator = KAVRegressor(epochs=2, n_trees=2, **params)
    if refused:
        with pytest.raises(ValueError, match="^alpha, alpha_per_sample and tilt_tau are all 0: "
                                             ".* singular .* predict a constant"):
            estimator.fit(X, Y)
    else:
        assert estimator.fit(X, Y).score(X, Y) > 0.1  # learnt something


@pytest.mark.parametrize("dtype", ["datetime64[D]", "datetime64[ns]", "timedelta64[s]"])
def test_dates_and_durations_are_refused_as_readme_says(dtype):
    x = np.arange(60).astype(dtype).reshape(-1, 2)
    with pytest.raises(ValueError, match=f"needs numbers in every column of X.*0 "
                                         f"\\({re.escape(dtype)}\\)"):
        KAVRegressor().fit(x, np.arange(30.0))


def test_huge_weights_fit_without_overflow():
    w = np.ones(300)
    w[:2] = 1e308
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        fitted = KAVRegressor(epochs=2, n_trees=2).fit(X, Y, sample_weight=w)
    assert np.isfinite(fitted.predict(X)).all()


@pytest.mark.parametrize("call, message", [
    (lambda e: e.partial_dependence(X, 0, [0.0, np.inf]), "values must be finite or NaN: it is inf"),
    (lambda e: e.partial_dependence(X, [0, 1], [[0.0, -np.inf]]),
     r"values must be finite or NaN: it is -inf at index \(0, 1\)"),
    (lambda e: e.ice_curves(X, 0, [-np.inf, 0.0]), "values must be finite or NaN: it is -inf"),
    (lambda e: e.partial_dependence(X[:0], 0, [0.0, 0.5]), "Found array with 0 sample"),
    (lambda e: e.ice_curves(X[:0], 0, [0.0, 0.5]), "Found array with 0 sample"),
])
def test_interpretation_inputs_that_give_no_answer_are_refused(fitted, call, message):
    with pytest.raises(ValueError, match=message):
        call(fitted)


class TestPlots:
    plot = pytest.importorskip("kav.plot") if pytest.importorskip("matplotlib") else None

    @pytest.fixture(autouse=True)
    def _agg(self):
        import matplotlib
        import matplotlib.pyplot as plt

        matplotlib.use("Agg")
        yield
        plt.close("all")

    @pytest.mark.parametrize("feature", [1.7, True, np.bool_(True), "x"])
    def test_a_feature_that_is_no_column_index_is_refused(self, fitted, feature):
        error = ValueError if isinstance(feature, str) else TypeError
        with pytest.raises(error, match="column index|is a name"):
            self.plot.partial_dependence(fitted, X, feature)

    @pytest.mark.parametrize("draw", [
        lambda p, e: p.partial_dependence(e, X[:0], 0),
        lambda p, e: p.feature_importance(e, X[:0]),
        lambda p, e: p.contributions_summary(e, X[:0]),
    ])
    def test_empty_data_is_refused(self, fitted, draw):
        with pytest.raises(ValueError, match="must contain at least one row"):
            draw(self.plot, fitted)

    def test_one_row_draws_a_two_feature_partial_dependence(self, fitted):
        ax = self.plot.partial_dependence(fitted, X[:1], [0, 1], grid_resolution=5)
        low, high = ax.get_xlim()
        assert low < X[0, 0] < high

    @pytest.mark.parametrize("x_range", [(-np.inf, np.inf), (0.0, np.nan), (1.0, 0.0)])
    def test_a_range_that_cannot_be_drawn_is_refused(self, fitted, x_range):
        with pytest.raises(ValueError, match="x_range must be two finite numbers"):
            self.plot.shape(fitted, 0, x_range=x_range)
