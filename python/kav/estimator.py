"""`KAVRegressor`: a scikit-learn regressor around `KAV.fit`.

This module imports scikit-learn; `import kav` stays light because the package only
imports it when `kav.KAVRegressor` is first used.
"""
from __future__ import annotations

import math
import operator
from collections.abc import Callable, Sequence
from contextlib import nullcontext
from typing import TYPE_CHECKING, Any, ContextManager, NamedTuple, Optional, Union

import numpy as np
import numpy.typing as npt
from sklearn.base import BaseEstimator, RegressorMixin  # type: ignore[import-untyped]
from sklearn.utils.validation import (  # type: ignore[import-untyped]
    check_is_fitted,
    validate_data,
)

from kav._kavcore import KAV
from kav._model_bytes import model_from_bytes, model_to_bytes
from kav._results import TrainingResult
from kav._training import StageTasks, TrainingRun

if TYPE_CHECKING:
    from distributed import Client

TreeExecutor = Callable[[StageTasks], Sequence[bytes]]

__all__ = ["KAVRegressor", "TrainingResult", "PartialDependence", "IceCurves"]

FloatArray = npt.NDArray[np.float64]
Feature = Union[int, str]
_FITTED = ("model_", "fit_result_", "feature_importances_", "n_features_in_",
           "feature_names_in_", "decay_", "n_epochs_", "train_score_", "validation_score_")
# Parameters of the estimator that KAV.fit does not take.
_OWN_PARAMS = ("alpha_per_sample", "early_stopping", "validation_fraction",
               "n_iter_no_change", "tol", "client")

EARLY_STOPPING_ROWS = 10_000
"""``early_stopping="auto"`` turns early stopping on for more training rows than this."""
DECAY_SCALE = 80.0
"""``decay="auto"`` is ``1 - (DECAY_SCALE / n) ** (1/3)`` for n training rows."""


class PartialDependence(NamedTuple):
    """Partial dependence of the model on a set of features (see `partial_dependence`)."""

    average: FloatArray
    """(n_points,) the model's partial dependence: every stage's parts summed."""
    stage_parts: FloatArray
    """(n_points, 2 * n_stages) the columns [f+ stage 0, f- stage 0, f+ stage 1, ...];
    the minus columns are already signed, so the two columns of a stage add up to its
    contribution."""
    stage_constants: list[tuple[float, float]]
    """Per stage, the averages (C_plus, C_minus) of the positive and negative parts over
    the non-fixed features of the background data."""


class IceCurves(NamedTuple):
    """Individual conditional expectation curves (see `ice_curves`)."""

    curves: FloatArray
    """(n_rows, n_values) the model's prediction of every row with the feature replaced
    by each value."""
    stage_parts: FloatArray
    """(n_rows, n_values, 2 * n_stages) the same split into every stage's signed positive
    and negative parts."""


class KAVRegressor(RegressorMixin, BaseEstimator):  # type: ignore[misc]
    """Boosted grid-tensor regression (a KAV model) as a scikit-learn regressor.

    Every parameter but ``alpha_per_sample`` and the four of early stopping
    (``early_stopping``, ``validation_fraction``, ``n_iter_no_change``, ``tol``) is the
    argument of the same name of `kav.KAV.fit`. The defaults of ``epochs``, ``decay``,
    ``n_iter``, ``alpha_per_sample`` and ``min_interval_samples`` were chosen by
    cross-validation on a suite of real and synthetic data sets (bench/README.md: the
    best trade-off of held-out error and fit time); early stopping follows scikit-learn's
    HistGradientBoostingRegressor; every other default is that of `KAV.fit`. Parameters
    are stored as given and only checked when `fit` runs. All defaults are in this
    constructor's signature and nowhere else.

    With early stopping, a share of the training rows (``validation_fraction``, drawn
    with ``seed``) is held out, and after every epoch the model as it stands (every stage
    so far, with the stage weights of that epoch's projection) is scored on them. Training
    stops once ``n_iter_no_change`` epochs in a row have not improved the best score by
    more than ``tol``, or after ``epochs`` epochs; the model kept is the one of the last
    epoch that did improve it, and it predicts exactly as a fit of that many epochs on the
    remaining rows would.

    Parameters
    ----------
    epochs : int
        Number of boosting stages; with early stopping, the most epochs trained.
    decay : float or "auto"
        Factor applied to the trees' split budget ``n_iter`` at every epoch after the
        first (rounded, at least 1); 1.0 keeps it constant. ``"auto"`` sets it from the
        number n of rows the model is fitted on (after the validation split):
        ``max(0, 1 - (80 / n) ** (1/3))``, e.g. 0.57 for 1 000 rows, 0.8 for 10 000 and
        0.91 for 100 000. The budget summed over the stages, about ``n_iter / (1 - decay)``,
        then grows like the cube root of n, as the number of bins a piecewise-constant
        estimate can afford does; ``decay_`` holds the value used.
    n_trees : int
        Grid tensors fitted in parallel per stage and aggregated into one.
    n_iter : int
        Split budget of every grid tensor (accepted splits per tree).
    split_try : int
        Candidate cut positions examined per feature; ``split_strategy="random"`` only.
    colsample_bytree : float
        Fraction of the features searched per proposal; ``split_strategy="random"`` only.
    alpha : float
        Ridge penalty on the multiplicative interval updates, as `KAV.fit` takes it.
        `alpha_per_sample` adds a part that grows with the data; the two add up.
    alpha_per_sample : float, >= 0
        The ridge penalty in a form that carries over between data sets: `KAV.fit`
        receives ``alpha + alpha_per_sample * n_samples * var(y)``. The penalty is
        compared with the sums of f**2 over the samples of an interval, which grow with
        the number of training samples and with the square of the target's scale; this
        form follows both, so one value suits small and large data sets and targets in
        any unit. 0 leaves ``alpha`` alone.
    complexity_penalty : float
        Carried into the split strategy record; currently has no effect.
    min_split_loss : float
        Smallest error reduction for which a split is accepted.
    min_interval_samples : int
        Fewest training samples an interval may hold after a split.
    refinement_strategy : {"l2", "huber"}
        Loss of the interval refits: squared error, or Huber weighting (threshold 1.345).
    prior_sample_size : float
        Carried into the refinement record; currently has no effect.
    update_clamp : float
        Carried into the refinement record; currently has no effect (the update factors
        are always limited to [0.05, 20]).
    tilt_tau : float
        Quadratic penalty on the tilt (the difference of the two update components).
    tilt_rho : float
        Absolute-value penalty on the tilt.
    split_strategy : {"random", "best_split", "top_k"}
        How the next cut is proposed: best of a random sample of positions, the best
        position overall, or drawn among the ``top_k`` best.
    top_k : int
        Size of the candidate pool; ``split_strategy="top_k"`` only.
    must_fill_all_k : bool
        Propose no split unless ``top_k`` candidates exist; ``split_strategy="top_k"`` only.
    similarity_threshold : float, in [0, 1)
        Share of a stage's trees, farthest from their medoid, left out of the stage's
        aggregate; 0.0 keeps all trees.
    bagged : bool
        Accepted for compatibility; has no effect (every stage is aggregated the same way).
    seed : int
        Seed of the random generator, and of the validation split of early stopping; the
        same data, parameters and seed give the same model, whatever the number of threads.
    verbosity : int
        Progress lines on standard output: 0 none, 1 info, 2 debug, 3 trace.
    visualdb : str or None
        Path of an SQLite run database recording the whole fit, or None for none. With
        early stopping it records every epoch trained, the ones after the kept model too.
    early_stopping : "auto" or bool
        Whether to stop training by the error on held-out rows; ``"auto"`` turns it on
        when `fit` gets more than 10 000 rows, as HistGradientBoostingRegressor does.
    validation_fraction : float in (0, 1), or int >= 1
        Share (a float) or number (an int) of the rows held out for early stopping; a
        share is rounded up to whole rows. At least one row must remain for training.
    n_iter_no_change : int >= 1
        Training stops after this many epochs in a row without an improvement of the best
        validation score by more than ``tol``.
    tol : float >= 0
        Smallest improvement of the validation score (a negative mean squared error, so
        in squared units of y) that counts.
    client : distributed.Client or None
        A Dask client whose cluster fits the trees of every epoch (one task per tree, see
        `kav.dask`); None fits them on this machine's threads. The model is the same bit for
        bit either way. Clones of the estimator share the client, and pickles leave it out.
    max_bins : int in [2, 255] or None
        The fitting engine. An integer fits on the training rows quantised once into at
        most that many bins per feature (thresholds at quantiles of at most 200 000 rows,
        drawn with ``seed``; a feature with at most ``max_bins`` distinct values gets one
        bin per value): cuts fall between bins only, and a fit costs about as much per row
        at 10^6 rows as at 10^4. With it, ``colsample_bytree`` draws that share of the
        features with candidates for every proposal. None fits with the exact engine of
        `KAV.fit`, which may cut between any two distinct values.

    Attributes
    ----------
    model_ : kav.KAV
        The fitted model.
    fit_result_ : TrainingResult
        ``err``, ``residuals`` and ``y_hat`` of the model on the rows it was fitted on
        (with early stopping: the rows left after the validation split).
    feature_importances_ : ndarray of shape (n_features_in_,)
        The model's combined importance per feature (backbone plus tilt importance,
        aggregated over stages by their energy, ``gamma=1``), measured on the rows the
        model was fitted on and normalised to sum to 1; all zeros when the model has no
        split.
    decay_ : float
        The ``decay`` the model was fitted with (``"auto"`` resolved).
    n_epochs_ : int
        Number of stages of the model: ``epochs``, or with early stopping the epoch of the
        best validation score.
    train_score_ : ndarray of shape (epochs trained + 1,)
        With early stopping, the score on the rows fitted on of the model as it stood
        after 0, 1, 2, ... epochs, as the training run keeps it (the error of its
        training residual, which a fit of that many epochs reports as ``err``): the
        negative mean squared error (scikit-learn's
        convention that higher is better; entry 0 is the model without stages, which
        predicts 0). Every epoch trained is listed, also those after the kept one. Empty
        without early stopping.
    validation_score_ : ndarray of shape (epochs trained + 1,)
        The same score on the held-out rows; ``validation_score_[n_epochs_]`` is the kept
        model's. Empty without early stopping.
    n_features_in_ : int
        Number of features seen during `fit`.
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Column names seen during `fit`, when they were all strings.

    Notes
    -----
    ``sample_weight`` is not supported: a KAV model is fitted without sample weights,
    and `fit` refuses them. A fitted estimator pickles and deep-copies through the
    model's binary file format, so a copy predicts bit for bit like the original.
    """

    def __init__(
        self,
        *,
        epochs: int = 20,
        decay: Union[float, str] = "auto",
        n_trees: int = 10,
        n_iter: int = 40,
        split_try: int = 10,
        colsample_bytree: float = 0.8,
        alpha: float = 0.0,
        alpha_per_sample: float = 3e-5,
        complexity_penalty: float = 0.0,
        min_split_loss: float = 0.0,
        min_interval_samples: int = 10,
        refinement_strategy: str = "l2",
        prior_sample_size: float = 0.0,
        update_clamp: float = math.inf,
        tilt_tau: float = 0.01,
        tilt_rho: float = 0.0,
        split_strategy: str = "random",
        top_k: int = 10,
        must_fill_all_k: bool = True,
        similarity_threshold: float = 0.0,
        bagged: bool = False,
        seed: int = 42,
        verbosity: int = 1,
        visualdb: Optional[str] = None,
        early_stopping: Union[bool, str] = "auto",
        validation_fraction: Union[float, int] = 0.1,
        n_iter_no_change: int = 10,
        tol: float = 1e-7,
        client: Optional[Client] = None,
        max_bins: Optional[int] = 255,
    ) -> None:
        self.epochs = epochs
        self.max_bins = max_bins
        self.decay = decay
        self.n_trees = n_trees
        self.n_iter = n_iter
        self.split_try = split_try
        self.colsample_bytree = colsample_bytree
        self.alpha = alpha
        self.alpha_per_sample = alpha_per_sample
        self.complexity_penalty = complexity_penalty
        self.min_split_loss = min_split_loss
        self.min_interval_samples = min_interval_samples
        self.refinement_strategy = refinement_strategy
        self.prior_sample_size = prior_sample_size
        self.update_clamp = update_clamp
        self.tilt_tau = tilt_tau
        self.tilt_rho = tilt_rho
        self.split_strategy = split_strategy
        self.top_k = top_k
        self.must_fill_all_k = must_fill_all_k
        self.similarity_threshold = similarity_threshold
        self.bagged = bagged
        self.seed = seed
        self.verbosity = verbosity
        self.visualdb = visualdb
        self.early_stopping = early_stopping
        self.validation_fraction = validation_fraction
        self.n_iter_no_change = n_iter_no_change
        self.tol = tol
        self.client = client

    # ---- training and prediction ------------------------------------------------------

    def fit(self, X: Any, y: Any, **fit_params: Any) -> KAVRegressor:
        """Fit a KAV model to X (n_samples, n_features) and y (n_samples,).

        X and y may be any array-likes scikit-learn accepts (lists, NumPy arrays of any
        real dtype, pandas or polars data frames and series); both must be finite.
        ``sample_weight`` is refused: a KAV model has no sample weights.
        """
        _refuse_fit_params(fit_params)
        # A fit that fails leaves the estimator unfitted rather than holding the previous
        # model beside the new data's column count.
        for name in _FITTED:
            self.__dict__.pop(name, None)
        X, y = validate_data(self, X, y, dtype=np.float64, y_numeric=True)
        y = np.ascontiguousarray(y, dtype=np.float64)
        stopping = self._early_stopping_settings(len(y))
        if stopping is None:
            x_fit, y_fit = X, y
        else:
            fit_rows, validation_rows = _validation_split(
                len(y), stopping.validation_size, self.seed)
            x_fit, y_fit = X[fit_rows], y[fit_rows]
        params = self._training_params(y_fit)
        with self._tree_executor(x_fit) as executor:
            run = TrainingRun(x_fit, y_fit, **params)
            if stopping is None:
                run.run(executor)
            else:
                monitor = _EarlyStopping(stopping, X[validation_rows], y[validation_rows])
                monitor.record(run)  # the model before the first epoch
                run.run(executor, after_epoch=monitor.after_epoch)
        if stopping is None:
            model_bytes, err, residuals, y_hat = run.finish()
            model = model_from_bytes(model_bytes)
            self.fit_result_ = TrainingResult(err, residuals, y_hat)
            self.train_score_ = self.validation_score_ = np.empty(0)
        else:
            run.finish()
            model = model_from_bytes(monitor.best_model)
            assert monitor.best_result is not None  # the model before any epoch was recorded
            self.fit_result_ = monitor.best_result
            self.train_score_ = np.array(monitor.train_scores)
            self.validation_score_ = np.array(monitor.validation_scores)
        self.model_ = model
        self.decay_ = params["decay"]
        self.n_epochs_ = len(model.stage_predictors)
        self.feature_importances_ = _normalised_importance(model, x_fit)
        return self

    def predict(self, X: Any) -> FloatArray:
        """The model's prediction of every row of X, which must have the training columns."""
        X = self._checked_rows(X)
        prediction: FloatArray = self.model_.predict(X)
        return prediction

    # ---- interpretation ---------------------------------------------------------------

    def partial_dependence(
        self, X: Any, features: Union[Feature, Sequence[Feature]], values: Any
    ) -> PartialDependence:
        """Partial dependence of the prediction on `features`, averaged over the rows of X.

        For every row of `values` (one column per feature, in the order of `features`;
        a 1-D array for a single feature) it is the mean, over the rows of X, of the
        prediction with those features set to the row's values and the other features
        kept as they are in X. It is computed exactly from the model's structure, stage
        by stage. Features are column indices or, when the estimator was fitted on a
        data frame, column names.
        """
        indices = self._feature_indices(features)
        if len(set(indices)) != len(indices):
            raise ValueError(f"features must name distinct columns, got {features!r}")
        X = self._checked_rows(X)
        points = np.asarray(values, dtype=np.float64)
        if points.ndim == 1 and len(indices) == 1:
            points = points[:, np.newaxis]
        if points.ndim != 2 or points.shape[1] != len(indices):
            raise ValueError(
                f"values must have one column per feature ({len(indices)}), "
                f"got an array of shape {points.shape}")
        constants, parts = self.model_.compute_partial_dependence_function(
            indices, np.ascontiguousarray(points), X)
        return PartialDependence(parts.sum(axis=1), parts, constants)

    def ice_curves(self, X: Any, feature: Feature, values: Any) -> IceCurves:
        """Individual conditional expectation curves of `feature` for every row of X.

        Curve r, point t is the prediction of row r of X with `feature` (a column index
        or name) set to ``values[t]``.
        """
        check_is_fitted(self)
        index = self._feature_index(feature)
        X = self._checked_rows(X)
        grid = np.asarray(values, dtype=np.float64)
        if grid.ndim != 1 or grid.size == 0:
            raise ValueError(f"values must be a non-empty 1-D array, got shape {grid.shape}")
        parts = self.model_.compute_ice_curves(X, index, np.ascontiguousarray(grid), X)
        return IceCurves(parts.sum(axis=2), parts)

    def __sklearn_is_fitted__(self) -> bool:
        return "model_" in self.__dict__

    # ---- pickling and copying ---------------------------------------------------------

    def __getstate__(self) -> dict[str, Any]:
        # The model is a compiled object without pickle support: carry its model file. A Dask
        # client is a connection to this process's cluster, not a value: it stays behind.
        state = dict(super().__getstate__())
        if isinstance(state.get("model_"), KAV):
            state["model_"] = model_to_bytes(state["model_"])
        state["client"] = None
        return state

    def __sklearn_clone__(self) -> KAVRegressor:
        # Clones (cross-validation, grid search) fit on the same cluster: they share the client,
        # which cannot be copied.
        client, self.client = self.client, None
        try:
            twin: KAVRegressor = super().__sklearn_clone__()
        finally:
            self.client = client
        twin.client = client
        return twin

    def __setstate__(self, state: dict[str, Any]) -> None:
        state = dict(state)
        if isinstance(state.get("model_"), bytes):
            state["model_"] = model_from_bytes(state["model_"])
        super().__setstate__(state)

    # ---- helpers ----------------------------------------------------------------------

    def _tree_executor(self, x: FloatArray) -> ContextManager[Optional[TreeExecutor]]:
        """Where the trees of the fit run: the client's cluster, or None for this machine."""
        if self.client is None:
            return nullcontext()
        from kav.dask import tree_executor  # imports Dask, only for a fit that uses it

        return tree_executor(self.client, x)

    def _training_params(self, y: FloatArray) -> dict[str, Any]:
        """The arguments of KAV.fit (and TrainingRun) for a fit to y."""
        params: dict[str, Any] = self.get_params(deep=False)
        own = {name: params.pop(name) for name in _OWN_PARAMS}
        params["alpha"] = _alpha(params["alpha"], own["alpha_per_sample"], y)
        params["decay"] = _decay(params["decay"], len(y))
        return params

    def _early_stopping_settings(self, n_samples: int) -> Optional[_StoppingSettings]:
        """The checked settings of early stopping, or None when it is off."""
        setting = self.early_stopping
        if isinstance(setting, str) and setting == "auto":
            enabled = n_samples > EARLY_STOPPING_ROWS
        elif isinstance(setting, (bool, np.bool_)):
            enabled = bool(setting)
        else:
            raise ValueError(
                f"early_stopping must be 'auto', True or False, got {setting!r}")
        patience = _integer("n_iter_no_change", self.n_iter_no_change)
        if patience < 1:
            raise ValueError(f"n_iter_no_change must be >= 1, got {patience}")
        tol = _real("tol", self.tol)
        if not (math.isfinite(tol) and tol >= 0):
            raise ValueError(f"tol must be finite and >= 0, got {self.tol!r}")
        fraction = _validation_fraction(self.validation_fraction)
        if not enabled:
            return None
        return _StoppingSettings(_validation_size(fraction, n_samples), patience, tol)

    def _checked_rows(self, X: Any) -> FloatArray:
        check_is_fitted(self)
        rows: FloatArray = validate_data(self, X, dtype=np.float64, reset=False)
        return rows

    def _feature_indices(self, features: Union[Feature, Sequence[Feature]]) -> list[int]:
        check_is_fitted(self)
        if isinstance(features, (str, int, np.integer)):
            features = [features]
        return [self._feature_index(feature) for feature in features]

    def _feature_index(self, feature: Feature) -> int:
        count: int = self.n_features_in_
        if isinstance(feature, str):
            names = getattr(self, "feature_names_in_", None)
            if names is None:
                raise ValueError(
                    f"feature {feature!r} is a name, but the estimator was fitted "
                    "without column names; use a column index")
            matches = np.flatnonzero(names == feature)
            if matches.size == 0:
                raise ValueError(f"unknown feature name {feature!r}; known: {list(names)}")
            return int(matches[0])
        if isinstance(feature, (bool, np.bool_)):
            raise TypeError(f"a feature is a column index or name, not {feature!r}")
        index = operator.index(feature)
        if not -count <= index < count:
            raise ValueError(f"feature index {index} out of range for {count} features")
        return index % count


class _StoppingSettings(NamedTuple):
    validation_size: int
    n_iter_no_change: int
    tol: float


class _EarlyStopping:
    """Scores the model of a training run after every epoch and keeps the best one."""

    def __init__(self, settings: _StoppingSettings, x_validation: FloatArray,
                 y_validation: FloatArray) -> None:
        self.settings = settings
        self.validation_rows = (x_validation, y_validation)
        self.train_scores: list[float] = []
        self.validation_scores: list[float] = []
        self.best_score = -math.inf
        self.best_model = b""
        self.best_result: Optional[TrainingResult] = None
        self.epochs_without_improvement = 0

    def record(self, run: TrainingRun) -> None:
        """Scores the model as it stands; keeps it if it improves the best score."""
        self.train_scores.append(-run.training_error)
        score = _score(run, *self.validation_rows)
        self.validation_scores.append(score)
        if score > self.best_score + self.settings.tol:
            self.best_score = score
            self.best_model = run.model_bytes()
            self.best_result = TrainingResult(*run.training_result())
            self.epochs_without_improvement = 0
        else:
            self.epochs_without_improvement += 1

    def after_epoch(self, run: TrainingRun) -> bool:
        """The callback of TrainingRun.run: True stops the training."""
        self.record(run)
        return self.epochs_without_improvement >= self.settings.n_iter_no_change


def _score(run: TrainingRun, x: FloatArray, y: FloatArray) -> float:
    """The negative mean squared error of the run's current model on (x, y)."""
    residual = y - run.predict(x)
    return -float(np.mean(residual ** 2))


def _validation_split(n_samples: int, validation_size: int,
                      seed: Any) -> tuple[npt.NDArray[np.intp], npt.NDArray[np.intp]]:
    """(rows fitted on, rows held out), each in the original order, drawn from seed."""
    order = np.random.default_rng(_integer("seed", seed)).permutation(n_samples)
    return np.sort(order[validation_size:]), np.sort(order[:validation_size])


def _validation_fraction(fraction: Any) -> Union[int, float]:
    """validation_fraction checked: a share in (0, 1) (float) or a number of rows (int)."""
    if isinstance(fraction, (bool, np.bool_)) or not isinstance(
            fraction, (int, float, np.integer, np.floating)):
        raise TypeError(
            f"validation_fraction must be a float in (0, 1) or an int >= 1, got {fraction!r}")
    if isinstance(fraction, (int, np.integer)):
        if fraction < 1:
            raise ValueError(
                f"validation_fraction as a number of rows must be >= 1, got {fraction}")
        return int(fraction)
    if not 0 < fraction < 1:
        raise ValueError(f"validation_fraction as a share must be in (0, 1), got {fraction!r}")
    return float(fraction)


def _validation_size(fraction: Union[int, float], n_samples: int) -> int:
    """The number of rows a checked validation_fraction holds out of n_samples."""
    size = fraction if isinstance(fraction, int) else math.ceil(fraction * n_samples)
    if size >= n_samples:
        raise ValueError(
            f"validation_fraction={fraction!r} holds out {size} of {n_samples} rows and "
            "leaves none to fit on")
    return size


def _integer(name: str, value: Any) -> int:
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be an integer, got {value!r}")
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, got {value!r}") from None


def _real(name: str, value: Any) -> float:
    if isinstance(value, (bool, np.bool_)) or not isinstance(
            value, (int, float, np.integer, np.floating)):
        raise TypeError(f"{name} must be a real number, got {value!r}")
    return float(value)


def _decay(decay: Any, n_samples: int) -> Any:
    """The decay handed to KAV.fit: "auto" resolved for a fit to n_samples rows."""
    if isinstance(decay, str):
        if decay != "auto":
            raise ValueError(f"decay must be a number or 'auto', got {decay!r}")
        return max(0.0, 1.0 - (DECAY_SCALE / n_samples) ** (1 / 3))
    return decay  # KAV.fit converts and checks it as given


def _refuse_fit_params(fit_params: dict[str, Any]) -> None:
    weights = fit_params.pop("sample_weight", None)
    if weights is not None:
        raise TypeError(
            "KAVRegressor.fit() does not support sample_weight: a KAV model is fitted "
            "without sample weights")
    if fit_params:
        name = next(iter(fit_params))
        raise TypeError(f"KAVRegressor.fit() got an unexpected keyword argument '{name}'")


def _alpha(alpha: Any, per_sample: Any, y: FloatArray) -> Any:
    """The ridge penalty handed to KAV.fit: alpha plus the part that grows with the data."""
    per_sample = _real("alpha_per_sample", per_sample)
    if not (math.isfinite(per_sample) and per_sample >= 0):
        raise ValueError(f"alpha_per_sample must be finite and >= 0, got {per_sample!r}")
    if per_sample == 0:
        return alpha  # KAV.fit converts and checks it as given
    return alpha + per_sample * len(y) * float(np.var(y))


def _normalised_importance(model: KAV, X: FloatArray) -> FloatArray:
    if not model.stage_predictors:
        return np.zeros(X.shape[1])
    combined = model.compute_combined_feature_importance(X)[0]
    total = float(np.sum(combined))
    if not (total > 0 and math.isfinite(total)):
        return np.zeros(X.shape[1])
    normalised: FloatArray = combined / total
    return normalised
