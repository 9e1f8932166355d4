"""A typed use of kav, checked with `mypy --strict` in CI (not run by pytest).

The assert_type lines state what the stubs promise; mypy fails when a stub drifts.
"""
from typing import Optional, assert_type

import numpy as np
import numpy.typing as npt

import kav
import kav.dask
from distributed import Client
from kav import KAV, FitResult, GridTensor, KAVClassifier, KAVRegressor, StagePredictor
from kav._results import TrainingResult as PlainResult
from kav._training import StageTasks, TrainingRun
from kav.estimator import IceCurves, PartialDependence, TrainingResult

Vector = npt.NDArray[np.float64]
Matrix = npt.NDArray[np.float64]


def core(x: Matrix, y: Vector) -> float:
    model, result = KAV.fit(x, y, 3, n_trees=4, split_strategy="top_k", bagged=np.True_,
                            verbosity=0, visualdb=None)
    assert_type(model, KAV)
    assert_type(result, FitResult)
    assert_type(result.err, float)
    assert_type(model.predict(x), Vector)
    stages: list[StagePredictor] = model.stage_predictors
    grid: GridTensor = stages[0].combined_grid_tensor
    assert_type(grid.splits, list[list[float]])
    assert_type(stages[0].scaling_minus, Optional[float])
    combined, backbone, tilt = model.compute_combined_feature_importance(x, gamma=0.5)
    constants, values = model.compute_partial_dependence_function([0, 1], x[:, :2], x)
    assert_type(constants, list[tuple[float, float]])
    ice = model.compute_ice_curves(x, 0, np.linspace(0.0, 1.0, 5), x)
    single, fit = GridTensor.fit(x, y, 10, 10, 0.8)
    try:
        KAV.load("missing.kav")
    except kav.InternalError:
        raise
    except OSError:
        pass
    return float(combined.sum() + backbone.sum() + tilt.sum() + values.sum() + ice.sum()
                 + single.predict(x).sum() + fit.err)


def estimator(x: Matrix, y: Vector) -> float:
    regressor = KAVRegressor(epochs=2, n_trees=3, update_clamp=float("inf"), visualdb=None)
    assert_type(regressor.fit(x, y), KAVRegressor)
    assert_type(regressor.fit(x, y, sample_weight=np.ones(len(y))), KAVRegressor)
    assert_type(regressor.predict(x), Vector)
    assert_type(regressor.model_, KAV)
    assert_type(regressor.fit_result_, TrainingResult)
    assert_type(regressor.feature_importances_, Vector)
    pd = regressor.partial_dependence(x, [0, "f1"], x[:, :2])
    assert_type(pd, PartialDependence)
    assert_type(pd.stage_constants, list[tuple[float, float]])
    ice = regressor.ice_curves(x, "f0", [0.0, 0.5, 1.0])
    assert_type(ice, IceCurves)
    assert_type(regressor.shap_values(x), Vector)
    assert_type(regressor.shap_interaction_values(x, x[:10], mode="marginal"), Vector)
    assert_type(regressor.expected_value_, float)
    assert_type(kav.shap_values(regressor.model_, x, x[:10]), Vector)
    return float(pd.average.sum() + ice.curves.sum() + regressor.fit_result_.err)


def classifier(x: Matrix, labels: list[str]) -> float:
    fitted = KAVClassifier(epochs=2, class_weight="balanced").fit(x, labels)
    assert_type(fitted, KAVClassifier)
    assert_type(fitted.predict_proba(x), Vector)
    assert_type(fitted.predict_log_proba(x), Vector)
    assert_type(fitted.decision_function(x), Vector)
    assert_type(fitted.model_, KAV)
    models: list[KAV] = fitted.models_
    pd = fitted.partial_dependence(x, 0, [0.0, 1.0], class_label="yes", response="probability")
    assert_type(pd, PartialDependence)
    ice = fitted.ice_curves(x, 0, [0.0, 1.0], class_label="yes")
    assert_type(ice, IceCurves)
    assert_type(fitted.shap_values(x), Vector)
    run = TrainingRun(x, np.zeros(len(x)), 2, loss="log_loss", n_classes=3, max_bins=64)
    assert_type(run.n_outputs, int)
    assert_type(run.output_models(), list[bytes])
    return float(pd.average.sum() + ice.curves.sum() + len(models))



def cluster(x: Matrix, y: Vector, client: Client) -> float:
    model, result = kav.dask.fit(x, y, 3, client, n_trees=4, seed=1)
    assert_type(model, KAV)
    assert_type(result, PlainResult)
    weights = np.ones(len(y))
    run = TrainingRun(x, y, 5, split_strategy="best_split", visualdb=None, sample_weight=weights)

    def stop_early(training_run: TrainingRun) -> bool:
        return float(((training_run.predict(x) - y) ** 2).mean()) < 1.0

    def counted(tasks: StageTasks) -> list[bytes]:
        assert_type(tasks.tree_params, bytes)
        return executor(tasks)

    with kav.dask.tree_executor(client, x, sample_weight=weights) as executor:
        run.run(counted, after_epoch=stop_early)
    assert_type(run.epochs_done, int)
    model_bytes, err, residuals, y_hat = run.finish()
    assert_type(model_bytes, bytes)
    return err + float(residuals.sum() + y_hat.sum() + result.err)
