"""What a fit's training rows tell of its model (feature_importances_, the Shapley background)
read from the rows' bins by the run: the same as the public functions give on the rows."""

import numpy as np
import pytest

from kav import KAVClassifier, KAVRegressor
from kav._explain import factor_means, marginal_expected_value, weighted_feature_importance
from kav._model_bytes import model_from_bytes, model_to_bytes
from kav._training import TrainingRun

RTOL = 1e-12


def rows_with_everything(n=3000, seed=5):
    """Numeric columns with missing values and a categorical column of codes."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    x[rng.random((n, 4)) < 0.05] = np.nan
    x[:, 3] = rng.integers(0, 6, n)
    signal = np.nan_to_num(x[:, 0]) * 2 + np.sin(np.nan_to_num(x[:, 1])) + (x[:, 3] == 2)
    weights = rng.uniform(0.2, 3.0, n)
    weights[::37] = 0.0
    return x, signal + rng.normal(scale=0.3, size=n), weights


def expected_of_rows(model_bytes, x, weights):
    """(combined importance, factor means) of the model on the rows from their values."""
    if weights is None:
        importance = model_from_bytes(model_bytes).compute_combined_feature_importance(x)[0]
    else:
        importance = weighted_feature_importance(model_bytes, x, weights)
    return importance, factor_means(model_bytes, x, weights)


@pytest.mark.parametrize("max_bins", [None, 32])
@pytest.mark.parametrize("weighted", [False, True])
def test_the_run_summary_is_that_of_the_rows(max_bins, weighted):
    x, y, w = rows_with_everything()
    if max_bins is None:
        x = np.nan_to_num(x)  # the exact engine takes no missing values
    categorical = () if max_bins is None else (3,)
    weights = w if weighted else None
    run = TrainingRun(x, y, 3, n_trees=3, n_iter=5, verbosity=0, max_bins=max_bins,
                      sample_weight=weights, categorical_features=categorical)
    run.run()
    kept = slice(None) if weights is None else weights > 0
    rows, row_weights = x[kept], None if weights is None else weights[kept]
    for epochs in (0, 2, 3):
        ((importance, means),) = run.training_rows_summary(epochs)
        (model_bytes,) = run.output_models(epochs)
        if epochs == 0:
            np.testing.assert_array_equal(importance, np.zeros(4))
            assert means.shape == (0, 4)
            continue
        expected_importance, expected_means = expected_of_rows(model_bytes, rows, row_weights)
        np.testing.assert_allclose(importance, expected_importance, rtol=RTOL, atol=0)
        np.testing.assert_allclose(means, expected_means, rtol=RTOL, atol=0)
    run.finish()
    with pytest.raises(RuntimeError, match="after finish"):
        run.training_rows_summary()
    with pytest.raises(ValueError, match="epochs = 4, but the run has done 0 epochs"):
        TrainingRun(x, y, 0, verbosity=0).training_rows_summary(4)


CASES = {
    "regression": (KAVRegressor, lambda y: y),
    "two classes": (KAVClassifier, lambda y: (y > 0.5).astype(int)),
    "three classes": (KAVClassifier, lambda y: np.digitize(y, [0.0, 1.5])),
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("early_stopping", [False, True])
def test_the_estimator_keeps_what_the_rows_give(case, weighted, early_stopping):
    """Binned fits with missing values and a categorical feature, read from the bins."""
    estimator_class, target = case
    x, y, w = rows_with_everything()
    y = target(y)
    weights = w if weighted else None
    estimator = estimator_class(epochs=4, n_trees=3, n_iter=5, verbosity=0,
                                categorical_features=[3], early_stopping=early_stopping,
                                n_iter_no_change=1)
    estimator.fit(x, y, sample_weight=weights)
    rows = np.arange(len(y))
    if early_stopping:
        codes = np.searchsorted(estimator.classes_, y) if hasattr(estimator, "classes_") else y
        settings = estimator._early_stopping_settings(len(y))
        rows = estimator._validation_split(codes, settings.validation_size)[0]
    fit_weights = None if weights is None else estimator._fit_weights(weights, y)
    if fit_weights is not None:
        fit_weights = fit_weights[rows]
        rows, fit_weights = rows[fit_weights > 0], fit_weights[fit_weights > 0]
    models = getattr(estimator, "models_", None) or [estimator.model_]
    importances, means, base_values = [], [], []
    for model in models:
        model_bytes = model_to_bytes(model)
        importance, model_means = expected_of_rows(model_bytes, x[rows], fit_weights)
        importances.append(importance / importance.sum())
        means.append(model_means)
        base_values.append(marginal_expected_value(model_bytes, model_means))
    np.testing.assert_allclose(estimator.feature_importances_, np.mean(importances, axis=0),
                               rtol=RTOL, atol=0)
    np.testing.assert_allclose(estimator.marginal_factor_means_,
                               np.stack(means) if hasattr(estimator, "models_") else means[0],
                               rtol=RTOL, atol=0)
    np.testing.assert_allclose(estimator.expected_value_,
                               base_values[0] if len(models) == 1 else base_values,
                               rtol=RTOL, atol=0)
