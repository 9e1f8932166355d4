"""`KAVRegressor`: a scikit-learn regressor around `KAV.fit`.

This module imports scikit-learn; `import kav` stays light because the package only
imports it when `kav.KAVRegressor` is first used.
"""
from __future__ import annotations

import inspect
import math
import operator
import sys
import time
import warnings
from collections.abc import Callable, Sequence
from contextlib import nullcontext
from numbers import Integral, Real
from typing import TYPE_CHECKING, Any, ContextManager, NamedTuple, Optional, TextIO, Union

import numpy as np
import numpy.typing as npt
from sklearn.base import BaseEstimator, RegressorMixin  # type: ignore[import-untyped]
from sklearn.exceptions import ConvergenceWarning  # type: ignore[import-untyped]
from sklearn.utils._param_validation import (  # type: ignore[import-untyped]
    HasMethods,
    Interval,
    RealNotInt,
    StrOptions,
)
from sklearn.utils.validation import (  # type: ignore[import-untyped]
    _check_sample_weight,
    check_array,
    check_is_fitted,
    validate_data,
)

from kav._kavcore import KAV
from kav._model_bytes import model_from_bytes, model_to_bytes
from kav._results import TrainingResult
from kav._training import StageTasks, TrainingRun, scale_stage_weights
from kav.shapley import Background, Mode, training_background

if TYPE_CHECKING:
    import shap  # type: ignore[import-untyped]
    from distributed import Client

TreeExecutor = Callable[[StageTasks], Sequence[bytes]]

__all__ = ["KAVRegressor", "TrainingResult", "PartialDependence", "IceCurves"]

FloatArray = npt.NDArray[np.float64]
Feature = Union[int, str]
_FITTED = ("model_", "fit_result_", "feature_importances_", "n_features_in_",
           "feature_names_in_", "decay_", "n_epochs_", "train_score_", "validation_score_",
           "expected_value_", "marginal_factor_means_", "_learnt_missing")
# Parameters of the estimator that KAV.fit does not take.
_OWN_PARAMS = ("alpha_per_sample", "early_stopping", "validation_fraction",
               "n_iter_no_change", "tol", "client")
# What users of other boosting libraries type, and what does that job here.
_OTHER_LIBRARIES_NAMES = {
    "random_state": "use seed (the seed of the random generator and of the validation split)",
    "n_estimators": "use epochs (the number of boosting stages; n_trees is the number of trees "
                    "fitted and aggregated within one stage)",
    "max_iter": "use epochs (the number of boosting stages; with early stopping the most "
                "trained)",
    "learning_rate": "no parameter of KAVRegressor does that: there is no shrinkage, the "
                     "weights of all stages are fitted by least squares after every epoch; "
                     "alpha_per_sample, n_iter and epochs regularise instead",
    "verbose": "use verbosity (0 silent, 1 one line per epoch, 2 and 3 also the fit's info "
               "and debug lines)",
    "n_jobs": "no parameter of KAVRegressor does that: the trees of a stage run on the OpenMP "
              "worker pool; set OMP_NUM_THREADS, or call fit inside "
              "threadpoolctl.threadpool_limits(n)",
}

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


class _Range(Interval):  # type: ignore[misc]
    """An `Interval` constraint that also refuses booleans: True is neither a count nor a
    penalty, although Python counts it among the integers."""

    def is_satisfied_by(self, val: Any) -> bool:
        return not isinstance(val, (bool, np.bool_)) and bool(super().is_satisfied_by(val))


def _named_parameters_only(init: Callable[..., None]) -> Callable[..., None]:
    """`init` shown (to help, to IDEs and to scikit-learn, which reads the parameters from
    it) without its ``**`` catch-all, which only exists to refuse names with a hint."""
    signature = inspect.signature(init)
    named = [p for p in signature.parameters.values() if p.kind is not p.VAR_KEYWORD]
    setattr(init, "__signature__", signature.replace(parameters=named))
    return init


def _at_least(kind: type, low: float) -> _Range:
    """[low, inf) of numbers of `kind` (Integral or Real): NaN and infinity are refused."""
    return _Range(kind, low, None, closed="left")


class KAVRegressor(RegressorMixin, BaseEstimator):  # type: ignore[misc]
    """Boosted grid-tensor regression (a KAV model) as a scikit-learn regressor.

    Every parameter but ``alpha_per_sample``, ``client`` and the four of early stopping
    (``early_stopping``, ``validation_fraction``, ``n_iter_no_change``, ``tol``) is the
    argument of the same name of `kav.KAV.fit` (``verbosity`` counts one level more: 1 is
    the estimator's own line per epoch). The defaults of ``epochs``, ``decay``,
    ``n_trees``, ``n_iter``, ``alpha_per_sample`` and ``min_interval_samples`` were chosen
    by cross-validation on a suite of real and synthetic data sets (bench/README.md: the
    best trade-off of held-out error and fit time, with the binned engine of ``max_bins``'s
    default); early stopping follows scikit-learn's
    HistGradientBoostingRegressor; every other default is that of `KAV.fit`, but
    ``verbosity``'s, which is 0 here. Parameters are stored as given and checked by name
    when `fit` runs (scikit-learn's ``InvalidParameterError``, a ValueError, names the
    parameter and the values it takes). All defaults are in this constructor's signature
    and nowhere else. The names other libraries use for a parameter (``random_state``,
    ``n_estimators``, ``max_iter``, ``learning_rate``, ``verbose``, ``n_jobs``) are refused
    with a TypeError that names the parameter of ours doing that job, if any.

    X must hold numbers: a data frame column of strings, dates or the ``category`` dtype is
    refused with a ValueError that names it (encode it first, e.g. with an
    ``OrdinalEncoder`` in a ``ColumnTransformer``; see README). A category column is not
    encoded silently: its codes depend on the categories of each frame, so the same value
    could get a different number at prediction time.

    The trees of a stage run on this process's OpenMP worker pool, as many threads as
    ``OMP_NUM_THREADS`` (default: every core); ``threadpoolctl.threadpool_limits(n)`` around
    `fit` limits them to n. The model is the same bit for bit whatever the number.

    `fit` takes ``sample_weight``: the rows' weights enter every statistic of the fit (see
    `fit`); they are relative, and equal weights fit the unweighted model bit for bit.

    With early stopping, a share of the training rows (``validation_fraction``, drawn
    with ``seed``) is held out, and after every epoch the model as it stands (every stage
    so far, with the stage weights of that epoch's projection) is scored on them (by
    their sample weights, when given). Training stops once ``n_iter_no_change`` epochs in
    a row have not improved the best score by more than ``tol``, or after ``epochs``
    epochs; the model kept is the one of the last epoch that did improve it, and it
    predicts exactly as a fit of that many epochs on the remaining rows would.

    Parameters
    ----------
    epochs : int
        Number of boosting stages; with early stopping, the most epochs trained.
    decay : float >= 0, or "auto"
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
        Ridge penalty on the multiplicative interval updates, as `KAV.fit` takes it, but
        applied to the fit of the scaled target (see Notes): in squared units of y / std(y),
        so one value suits targets in any unit. `alpha_per_sample` adds a part that grows
        with the data; the two add up.
    alpha_per_sample : float, >= 0
        The ridge penalty in a form that carries over between data sets: `KAV.fit`
        receives ``alpha + alpha_per_sample * n_samples * var(y)``, y being the scaled
        target (see Notes). The penalty is
        compared with the sums of f**2 over the samples of an interval, which grow with
        the number of training samples and with the square of the target's scale; this
        form follows both, so one value suits small and large data sets and targets in
        any unit. 0 leaves ``alpha`` alone.
    complexity_penalty : float
        Carried into the split strategy record; currently has no effect.
    min_split_loss : float
        Smallest error reduction for which a split is accepted.
    min_interval_samples : int
        Fewest training samples (rows of positive weight) an interval may hold after a
        split.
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
    verbosity : int in 0..3
        Progress lines, written to ``sys.stdout`` as it is when `fit` starts (so notebooks,
        ``contextlib.redirect_stdout`` and anything that replaces ``sys.stdout`` see them),
        from the thread that runs `fit`, at least once per epoch: 0 none; 1 one line per
        epoch (epochs done of ``epochs``, training error, with early stopping the validation
        error, seconds since `fit` started), and one when early stopping ends the training;
        2 also the fit's info lines (those `KAV.fit` prints at ``verbosity=1``, from this
        process's threads and from the workers of ``client``); 3 also its debug lines.
        Does not change the model.
    visualdb : str or None
        Path of an SQLite run database recording the whole fit, or None for none. With
        early stopping it records every epoch trained, the ones after the kept model too.
        It records the fit of the scaled target (see Notes): its errors and stage weights
        are in those units.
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
        Smallest improvement of the validation score (a negative mean squared error) that
        counts, relative to the target's spread: the scores compared are those of the
        scaled target (see Notes), whose variance is between 0.5 and 2, so ``tol`` is about
        a share of var(y). ``train_score_`` and ``validation_score_`` are reported in the
        squared units of y.
    client : distributed.Client or None
        A Dask client whose cluster fits the trees of every epoch (one task per tree, see
        `kav.dask`); None fits them on this machine's threads. The model is the same bit for
        bit either way. Clones of the estimator share the client, and pickles leave it out.
    max_bins : int in [2, 255] or None
        The fitting engine. An integer fits on the training rows quantised once into at
        most that many bins per feature (thresholds at quantiles of at most 200 000 rows,
        drawn with ``seed``; a feature with at most ``max_bins`` distinct values gets one
        bin per value): cuts fall between bins only, and every split costs in proportion
        to the rows it changes, not to the number of training rows. With it, ``colsample_bytree`` draws that share of the
        features with candidates for every proposal. None fits with the exact engine of
        `KAV.fit`, which may cut between any two distinct values.

        The binned engine takes NaN in X as a missing value. In every grid tensor, the rows
        whose value of a feature is missing go with one interval of that feature: each
        split of that interval sends them to whichever side fits better (the left one on a
        tie), and other splits leave them where they are. A feature without missing values
        in training sends NaN to its interval of the most training rows. Such a model
        predicts NaN rows; one fitted without NaN refuses them. Infinite values are
        refused in either mode, and the exact engine refuses NaN.

    Attributes
    ----------
    model_ : kav.KAV
        The fitted model.
    fit_result_ : TrainingResult
        ``err``, ``residuals`` and ``y_hat`` of the model on the rows it was fitted on
        (with early stopping: the rows left after the validation split; with
        ``sample_weight``: those of positive weight, ``err`` the weighted mean).
    feature_importances_ : ndarray of shape (`n_features_in_`,)
        The model's combined importance per feature (backbone plus tilt importance,
        aggregated over stages by their energy, ``gamma=1``), measured on the rows the
        model was fitted on (weighted by ``sample_weight`` when given) and normalised to
        sum to 1; all zeros when the model has no split.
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
    expected_value_ : float
        The base value of `shap_values` with the default background, the product of the
        features' marginal distributions over the rows the model was fitted on: the
        expected prediction when every feature is drawn independently from its training
        column (not the mean training prediction, unless the features are independent),
        the rows counting by their ``sample_weight`` in a weighted fit.
    marginal_factor_means_ : ndarray of shape (2 * `n_epochs_`, `n_features_in_`)
        What that default background is made of: the mean factor of every stage part
        (rows [positive part of stage 0, negative part of stage 0, ...]) and feature over
        the rows the model was fitted on, weighted as they were in the fit.
    n_features_in_ : int
        Number of features seen during `fit`.
    feature_names_in_ : ndarray of shape (`n_features_in_`,)
        Column names seen during `fit`, when they were all strings.

    Notes
    -----
    The fit is scale-free: `fit` fits the model to ``y * 2**k``, the power of two nearest
    ``1 / std(y)`` (for a constant y, nearest ``1 / |y|``; k = 0 for y all zero), and then
    multiplies every stage's two weights by ``2**-k``. Scaling by a power of two is exact in
    floating point, so ``model_``, `predict`, ``fit_result_``, the scores and the
    interpretation (importances, partial dependence, ICE curves) are all in y's own units,
    and y times a power of two gives exactly that multiple of the model. Where std(y) is
    already within [0.71, 1.41) (k = 0) the model is the one `KAV.fit` fits with the same
    arguments. The parameters that `KAV.fit` takes in squared units of y (``alpha``,
    ``min_split_loss``, ``tilt_tau``, ``tilt_rho``) act on the scaled target, as does the
    Huber threshold of ``refinement_strategy="huber"`` (1.345 standard deviations); they are
    not converted, so that they mean the same for targets in any unit. Early stopping warns
    (`sklearn.exceptions.ConvergenceWarning`) when it keeps the model before the first epoch,
    which predicts 0 everywhere.

    A fitted estimator pickles and deep-copies through the
    model's binary file format, so a copy predicts bit for bit like the original.
    """

    @_named_parameters_only
    def __init__(
        self,
        *,
        epochs: int = 10,
        decay: Union[float, str] = "auto",
        n_trees: int = 5,
        n_iter: int = 80,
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
        verbosity: int = 0,
        visualdb: Optional[str] = None,
        early_stopping: Union[bool, str] = "auto",
        validation_fraction: Union[float, int] = 0.1,
        n_iter_no_change: int = 10,
        tol: float = 1e-7,
        client: Optional[Client] = None,
        max_bins: Optional[int] = 255,
        **other: Any,
    ) -> None:
        # Only there to say what to type instead: Python's own error names no alternative.
        # The signature others see leaves it out, so get_params and clone never meet it.
        if other:
            raise TypeError(_unexpected_arguments_text("KAVRegressor()", other))
        self.epochs = epochs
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
        self.max_bins = max_bins

    _parameter_constraints: dict[str, list[Any]] = {
        "epochs": [_at_least(Integral, 0)],
        "decay": [StrOptions({"auto"}), _at_least(Real, 0)],
        "n_trees": [_at_least(Integral, 1)],
        "n_iter": [_at_least(Integral, 1)],
        "split_try": [_at_least(Integral, 1)],
        "colsample_bytree": [_Range(Real, 0, 1, closed="right")],
        "alpha": [_at_least(Real, 0)],
        "alpha_per_sample": [_at_least(Real, 0)],
        "complexity_penalty": [_at_least(Real, 0)],
        "min_split_loss": [_at_least(Real, 0)],
        "min_interval_samples": [_at_least(Integral, 1)],
        "refinement_strategy": [StrOptions({"l2", "huber"})],
        "prior_sample_size": [_at_least(Real, 0)],
        "update_clamp": [_Range(Real, 0, None, closed="right")],  # (0, inf]: inf is the default
        "tilt_tau": [_at_least(Real, 0)],
        "tilt_rho": [_at_least(Real, 0)],
        "split_strategy": [StrOptions({"random", "best_split", "top_k"})],
        "top_k": [_at_least(Integral, 1)],
        "must_fill_all_k": ["boolean"],
        "similarity_threshold": [_Range(Real, 0, 1, closed="left")],
        "bagged": ["boolean"],
        "seed": [_Range(Integral, 0, 2**64 - 1, closed="both")],
        "verbosity": [_Range(Integral, 0, 3, closed="both")],
        "visualdb": [str, None],
        "early_stopping": [StrOptions({"auto"}), "boolean"],
        "validation_fraction": [_Range(RealNotInt, 0, 1, closed="neither"),
                                _at_least(Integral, 1)],
        "n_iter_no_change": [_at_least(Integral, 1)],
        "tol": [_at_least(Real, 0)],
        "client": [None, HasMethods(["scatter", "submit"])],
        "max_bins": [_Range(Integral, 2, 255, closed="both"), None],
        # A parameter added to the constructor gets its row here (sklearn's conformance
        # test checks that every one has).
    }

    # ---- training and prediction ------------------------------------------------------

    def fit(self, X: Any, y: Any, sample_weight: Any = None,
            **fit_params: Any) -> KAVRegressor:
        """Fit a KAV model to X (n_samples, n_features) and y (n_samples,).

        X and y may be any array-likes scikit-learn accepts (lists, NumPy arrays of any
        real dtype, pandas or polars data frames and series); every column of X numeric.
        With ``max_bins`` set (the default), X may hold missing values as NaN (see
        ``max_bins``); otherwise X must be finite, and y always. The parameters are checked
        first.

        ``sample_weight`` (n_samples,), finite and >= 0 and not all zero, weighs the rows in
        every statistic of the fit: the interval sums and error reductions, the starting
        scales, the stage weights (weighted least squares), the training error, the bin
        quantiles (``max_bins`` set), the target scaling, ``alpha_per_sample``'s variance
        and the validation score of early stopping. The weights are relative: they are
        scaled to mean 1 over the rows of positive weight, so equal weights fit the
        unweighted model bit for bit and the penalties keep their meaning. Rows of weight 0
        take no part in the fit (``fit_result_`` leaves them out), and
        ``min_interval_samples`` counts rows of positive weight.
        """
        _refuse_fit_params(fit_params)
        # A fit that fails leaves the estimator unfitted rather than holding the previous
        # model beside the new data's column count.
        for name in _FITTED:
            self.__dict__.pop(name, None)
        self._validate_params()
        started = time.perf_counter()
        binned = self.max_bins is not None
        X, y = _numeric_data(lambda: validate_data(
            self, X, y, dtype=np.float64, y_numeric=True,
            ensure_all_finite="allow-nan" if binned else True), X)
        y = np.ascontiguousarray(y, dtype=np.float64)
        weights = _checked_sample_weight(sample_weight, X)
        stopping = self._early_stopping_settings(len(y))
        w_fit = w_validation = weights
        if stopping is None:
            x_fit, y_fit = X, y
        else:
            fit_rows, validation_rows = _validation_split(
                len(y), stopping.validation_size, self.seed)
            x_fit, y_fit = X[fit_rows], y[fit_rows]
            if weights is not None:
                w_fit, w_validation = weights[fit_rows], weights[validation_rows]
        x_fit, y_fit, w_fit = _weighted_rows(x_fit, y_fit, w_fit)
        if (binned and stopping is not None and not np.isnan(x_fit).any()
                and np.isnan(X[validation_rows]).any()):
            raise ValueError(
                "X holds NaN only in the rows held out for early stopping: a model fitted "
                "on the other rows learns no interval for missing values and cannot score "
                "them. Use another seed or validation_fraction, or early_stopping=False.")
        # The model is fitted to y scaled by an exact power of two and scaled back.
        exponent = _target_exponent(y_fit, w_fit)
        y_scaled = np.ldexp(y_fit, exponent)
        params = self._training_params(y_scaled, w_fit)
        output = _Output(sys.stdout if self.verbosity > 0 else None)
        progress = (_Progress(output, params["epochs"], started, exponent)
                    if self.verbosity > 0 else None)
        with self._tree_executor(x_fit, w_fit) as executor:
            run = TrainingRun(x_fit, y_scaled, **params, console=output.write,
                              sample_weight=w_fit)
            monitor = None
            if stopping is not None:
                monitor = _EarlyStopping(stopping, X[validation_rows],
                                         np.ldexp(y[validation_rows], exponent), w_validation)
                monitor.record(run)  # the model before the first epoch
            after_epoch = _after_epoch(monitor, progress)
            run.run(executor, after_epoch=after_epoch)
        if progress is not None and monitor is not None and not run.done:
            progress.stopped(monitor)
        if monitor is None:
            model_bytes, err, residuals, y_hat = run.finish()
            self.train_score_ = self.validation_score_ = np.empty(0)
        else:
            run.finish()
            assert monitor.best_result is not None  # the model before any epoch was recorded
            model_bytes = monitor.best_model
            err, residuals, y_hat = monitor.best_result
            self.train_score_ = _unscaled(np.array(monitor.train_scores), 2 * exponent)
            self.validation_score_ = _unscaled(np.array(monitor.validation_scores),
                                               2 * exponent)
        model = model_from_bytes(scale_stage_weights(model_bytes, -exponent)
                                 if exponent else model_bytes)
        self.fit_result_ = TrainingResult(float(_unscaled(err, 2 * exponent)),
                                          _unscaled(residuals, exponent),
                                          _unscaled(y_hat, exponent))
        if monitor is not None and not model.stage_predictors and len(monitor.train_scores) > 1:
            warnings.warn(
                f"early stopping kept the model before the first epoch, which predicts 0 for "
                f"every row: none of the {len(monitor.train_scores) - 1} epochs trained "
                f"improved the validation score by more than tol={monitor.settings.tol!r} (relative to "
                "the variance of y). Lower tol, raise n_iter_no_change, or fit with "
                "early_stopping=False.", ConvergenceWarning, stacklevel=2)
        self.model_ = model
        self._learnt_missing = binned and bool(np.isnan(x_fit).any())
        self.decay_ = params["decay"]
        self.n_epochs_ = len(model.stage_predictors)
        self.feature_importances_ = _normalised_importance(model, x_fit, w_fit)
        # A model without stages reads no feature value (NaN included): any rows of the
        # training shape give its background.
        training_background = Background.of_training_rows(
            model, x_fit if model.stage_predictors else np.zeros_like(x_fit), w_fit)
        self.marginal_factor_means_ = training_background.data
        self.expected_value_ = training_background.expected_value
        return self

    def predict(self, X: Any) -> FloatArray:
        """The model's prediction of every row of X, which must have the training columns.

        X may hold NaN when the model was fitted on data with missing values (see
        ``max_bins``); a model fitted without them refuses NaN.
        """
        X = self._checked_rows(X)
        if not self.model_.stage_predictors:
            # The model early stopping keeps before the first epoch predicts 0, for NaN too
            # (it has no grid to say where NaN goes).
            return np.zeros(X.shape[0])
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
        data frame, column names. A model fitted on data with missing values takes NaN in X
        and in `values` (the missing group) as it does at prediction.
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
        or name) set to ``values[t]``; a NaN there, for a model fitted on data with missing
        values, is the prediction with the feature missing.
        """
        check_is_fitted(self)
        index = self._feature_index(feature)
        X = self._checked_rows(X)
        grid = np.asarray(values, dtype=np.float64)
        if grid.ndim != 1 or grid.size == 0:
            raise ValueError(f"values must be a non-empty 1-D array, got shape {grid.shape}")
        parts = self.model_.compute_ice_curves(X, index, np.ascontiguousarray(grid), X)
        return IceCurves(parts.sum(axis=2), parts)

    def shap_values(self, X: Any, background: Any = None, *,
                    mode: Optional[Mode] = None) -> FloatArray:
        """The exact Shapley values (n_rows, n_features) of the predictions of the rows of X.

        Row r splits ``predict(X)[r] - E[f]`` among the features (see `kav.shapley`), with the
        base value E[f] of the background:

        - ``background=None`` (``mode="marginal"``): the product of the features' marginal
          distributions over the rows the model was fitted on; base value
          `expected_value_`. The cost does not grow with the training rows.
        - ``background`` rows (``mode="joint"`` by default): those rows as they are, as the
          ``shap`` package's explainers use a background data set; base value the mean
          prediction over them, ``kav.shapley.expected_value(self.model_, background)``.
          The cost grows with the number of rows.
        - ``background`` rows with ``mode="marginal"``: the product of their columns'
          marginal distributions.

        ``explain`` returns the values with their base value as a ``shap.Explanation``.
        """
        return self._shapley_background(background, mode).values(self._checked_rows(X))

    def shap_interaction_values(self, X: Any, background: Any = None, *,
                                mode: Optional[Mode] = None) -> FloatArray:
        """The exact Shapley interaction values (n_rows, n_features, n_features).

        Entry (r, i, j), i != j, is half the Shapley interaction index of features i and j,
        and (r, i, i) the rest of feature i's Shapley value, so that every matrix is
        symmetric and adds up along its rows to `shap_values` (same background and mode).
        """
        return self._shapley_background(background, mode).values(
            self._checked_rows(X), interactions=True)

    def explain(self, X: Any, background: Any = None, *,
                mode: Optional[Mode] = None) -> shap.Explanation:
        """`shap_values` with their base value and the rows as a ``shap.Explanation``.

        Needs the ``shap`` package (``pip install shap``);
        ``shap.plots.waterfall(estimator.explain(X)[0])`` and ``shap.plots.beeswarm`` draw
        it. Feature names are those seen during `fit`.
        """
        names = getattr(self, "feature_names_in_", None)
        return self._shapley_background(background, mode).explanation(
            self._checked_rows(X), None if names is None else list(names))

    def __sklearn_is_fitted__(self) -> bool:
        return "model_" in self.__dict__

    def set_params(self, **params: Any) -> KAVRegressor:
        """Set parameters by name, as scikit-learn's estimators do; a name of another
        library is refused with the parameter of ours that does its job."""
        misnamed = {name: value for name, value in params.items()
                    if name in _OTHER_LIBRARIES_NAMES}
        if misnamed:
            raise ValueError(_unexpected_arguments_text("KAVRegressor.set_params()", misnamed))
        estimator: KAVRegressor = super().set_params(**params)
        return estimator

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

    def _tree_executor(self, x: FloatArray, sample_weight: Optional[FloatArray]
                       ) -> ContextManager[Optional[TreeExecutor]]:
        """Where the trees of the fit run: the client's cluster, or None for this machine."""
        if self.client is None:
            return nullcontext()
        from kav.dask import tree_executor  # imports Dask, only for a fit that uses it

        return tree_executor(self.client, x, sample_weight=sample_weight)

    def _training_params(self, y: FloatArray,
                         sample_weight: Optional[FloatArray]) -> dict[str, Any]:
        """The arguments of TrainingRun (those of KAV.fit) for a fit to y."""
        params: dict[str, Any] = self.get_params(deep=False)
        own = {name: params.pop(name) for name in _OWN_PARAMS}
        params["alpha"] = _alpha(params["alpha"], own["alpha_per_sample"], y, sample_weight)
        params["decay"] = _decay(params["decay"], len(y))
        # Level 1 is the estimator's own line per epoch; the fit's lines start at level 2.
        params["verbosity"] = max(params["verbosity"] - 1, 0)
        return params

    def _early_stopping_settings(self, n_samples: int) -> Optional[_StoppingSettings]:
        """The settings of early stopping (parameters validated), or None when it is off."""
        setting = self.early_stopping
        enabled = n_samples > EARLY_STOPPING_ROWS if isinstance(setting, str) else bool(setting)
        if not enabled:
            return None
        size = _validation_size(self.validation_fraction, n_samples)
        return _StoppingSettings(size, int(self.n_iter_no_change), float(self.tol))

    def _checked_rows(self, X: Any) -> FloatArray:
        check_is_fitted(self)
        rows: FloatArray = _numeric_data(
            lambda: validate_data(self, X, dtype=np.float64, reset=False,
                                  ensure_all_finite="allow-nan"), X)
        if not getattr(self, "_learnt_missing", False) and np.isnan(rows).any():
            raise ValueError(
                "X contains NaN, but the model was fitted on data without missing values and "
                "has no interval for them: impute X, or fit on data with NaN (max_bins set) "
                "so that the model learns where missing values go")
        return rows

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        # The binned engine learns where missing values go; the exact one refuses them.
        tags.input_tags.allow_nan = self.max_bins is not None
        return tags

    def _shapley_background(self, background: Any, mode: Optional[Mode]) -> Background:
        """The background of `shap_values`: these rows, or the training rows' marginals."""
        check_is_fitted(self)
        rows = None if background is None else self._checked_background(background)
        return Background.resolve(self.model_, rows, mode, training_background(self))

    def _checked_background(self, background: Any) -> FloatArray:
        names = getattr(self, "feature_names_in_", None)
        if names is not None and hasattr(background, "columns"):
            columns = [str(column) for column in background.columns]
            if columns != list(names):
                raise ValueError(
                    f"background has the columns {columns}, but the estimator was fitted "
                    f"on {list(names)}")
        # NaN is the model's to judge: one fitted on data with missing values takes it.
        rows: FloatArray = check_array(background, dtype=np.float64, input_name="background",
                                       ensure_min_samples=0, ensure_all_finite="allow-nan")
        if rows.shape[0] == 0:
            raise ValueError("background must contain at least one row")
        if rows.shape[1] != self.n_features_in_:
            raise ValueError(f"background has {rows.shape[1]} columns but the model has "
                             f"{self.n_features_in_} features")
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
                 y_validation: FloatArray, w_validation: Optional[FloatArray] = None) -> None:
        if w_validation is not None and not np.any(w_validation > 0):
            raise ValueError(
                "sample_weight is zero in every row held out for early stopping: nothing "
                "would score the model. Fit with early_stopping=False or another seed.")
        self.settings = settings
        self.validation_rows = (x_validation, y_validation, w_validation)
        self.train_scores: list[float] = []
        self.validation_scores: list[float] = []
        self.best_score = -math.inf
        self.best_epoch = 0
        self.best_model = b""
        self.best_result: Optional[tuple[float, FloatArray, FloatArray]] = None
        self.epochs_without_improvement = 0

    def record(self, run: TrainingRun) -> None:
        """Scores the model as it stands; keeps it if it improves the best score."""
        self.train_scores.append(-run.training_error)
        score = _score(run, *self.validation_rows)
        self.validation_scores.append(score)
        # The first model recorded is kept whatever its score (which overflows to -inf or is
        # NaN for a target of absurd scale), so that there always is a model to keep.
        if self.best_result is None or score > self.best_score + self.settings.tol:
            self.best_score = score
            self.best_epoch = run.epochs_done
            self.best_model = run.model_bytes()
            self.best_result = run.training_result()
            self.epochs_without_improvement = 0
        else:
            self.epochs_without_improvement += 1

    def after_epoch(self, run: TrainingRun) -> bool:
        """The callback of TrainingRun.run: True stops the training."""
        self.record(run)
        return self.epochs_without_improvement >= self.settings.n_iter_no_change


def _score(run: TrainingRun, x: FloatArray, y: FloatArray,
           sample_weight: Optional[FloatArray]) -> float:
    """The negative mean squared error (weighted by sample_weight when given) of the run's
    current model on (x, y)."""
    residual = y - run.predict(x)
    if sample_weight is None:
        return -float(np.mean(residual ** 2))
    return -float(np.average(residual ** 2, weights=sample_weight))


def _validation_split(n_samples: int, validation_size: int,
                      seed: int) -> tuple[npt.NDArray[np.intp], npt.NDArray[np.intp]]:
    """(rows fitted on, rows held out), each in the original order, drawn from seed."""
    order = np.random.default_rng(int(seed)).permutation(n_samples)
    return np.sort(order[validation_size:]), np.sort(order[:validation_size])


def _validation_size(fraction: Union[int, float], n_samples: int) -> int:
    """The number of rows a validation_fraction (a share as a float, a number of rows as
    an int) holds out of n_samples."""
    if isinstance(fraction, Integral):
        size = int(fraction)
    else:
        size = math.ceil(fraction * n_samples)
    if size >= n_samples:
        raise ValueError(
            f"validation_fraction={fraction!r} holds out {size} of {n_samples} rows and "
            "leaves none to fit on")
    return size


def _decay(decay: Any, n_samples: int) -> Any:
    """The decay handed to KAV.fit: "auto" resolved for a fit to n_samples rows."""
    if isinstance(decay, str):  # "auto", the only text the constraints let through
        return max(0.0, 1.0 - (DECAY_SCALE / n_samples) ** (1 / 3))
    return decay


def _checked_sample_weight(sample_weight: Any, X: FloatArray) -> Optional[FloatArray]:
    """sample_weight as a float64 array of one weight per row of X (a copy), or None.
    scikit-learn's check refuses a wrong shape and negative, NaN or infinite weights; the
    fit itself refuses weights that are all zero."""
    if sample_weight is None:
        return None
    # Weights that are all zero are the fit's to refuse, naming sample_weight (scikit-learn's
    # own text, where it checks them, does not).
    all_zero = ({"allow_all_zero_weights": True}
                if "allow_all_zero_weights" in inspect.signature(_check_sample_weight).parameters
                else {})
    weights: FloatArray = _check_sample_weight(sample_weight, X, dtype=np.float64,
                                               ensure_non_negative=True, copy=True, **all_zero)
    return np.ascontiguousarray(weights)


def _weighted_rows(x: FloatArray, y: FloatArray, sample_weight: Optional[FloatArray]
                   ) -> tuple[FloatArray, FloatArray, Optional[FloatArray]]:
    """The rows a fit with these weights is made on: those of positive weight, with their
    weights, or none when they weigh the same (the unweighted fit, bit for bit)."""
    if sample_weight is None:
        return x, y, None
    kept = sample_weight > 0
    if not kept.any():
        raise ValueError("sample_weight is zero in every row fitted on: at least one row "
                         "needs a positive weight")
    if not kept.all():
        x, y, sample_weight = x[kept], y[kept], sample_weight[kept]
    if np.all(sample_weight == sample_weight[0]):
        return x, y, None
    return x, y, sample_weight


def _refuse_fit_params(fit_params: dict[str, Any]) -> None:
    if fit_params:
        name = next(iter(fit_params))
        raise TypeError(f"KAVRegressor.fit() got an unexpected keyword argument '{name}'")


def _alpha(alpha: Any, per_sample: Any, y: FloatArray,
           sample_weight: Optional[FloatArray] = None) -> Any:
    """The ridge penalty handed to KAV.fit: alpha plus the part that grows with the data
    (with weights, y's weighted variance: the weights are relative, of mean 1 over y)."""
    if per_sample == 0:
        return alpha
    variance = float(np.var(y)) if sample_weight is None else _weighted_var(y, sample_weight)
    return alpha + per_sample * len(y) * variance


def _weighted_var(y: FloatArray, sample_weight: FloatArray) -> float:
    mean = np.average(y, weights=sample_weight)
    return float(np.average((y - mean) ** 2, weights=sample_weight))


def _target_exponent(y: FloatArray, sample_weight: Optional[FloatArray] = None) -> int:
    """The k for which y * 2**k has a standard deviation in [2**-0.5, 2**0.5): the power of
    two nearest 1 / std(y). A constant y is scaled by its magnitude instead, and all zeros
    (or a y without rows) by 1. Computed on y scaled below 1 in magnitude first, so neither
    the variance of a huge y overflows nor that of a tiny one underflows; scaling y by 2**j
    changes k by exactly -j."""
    peak = float(np.max(np.abs(y))) if y.size else 0.0
    if not (peak > 0 and math.isfinite(peak)):
        return 0
    shift = -math.frexp(peak)[1]
    scaled = np.ldexp(y, shift)
    spread = (float(np.std(scaled)) if sample_weight is None
              else math.sqrt(_weighted_var(scaled, sample_weight))) or math.ldexp(peak, shift)
    mantissa, exponent = math.frexp(spread)
    if mantissa < math.sqrt(0.5):
        exponent -= 1
    return shift - exponent


def _unscaled(values: Any, exponent: int) -> Any:
    """values * 2**-exponent: exact, and inf where the value in y's units overflows."""
    with np.errstate(over="ignore"):
        return np.ldexp(values, -exponent)


def _unexpected_arguments_text(call: str, arguments: dict[str, Any]) -> str:
    """Python's message for unexpected keyword arguments, with the parameter of ours that
    does the job of each name another library uses."""
    lines = []
    for name in arguments:
        hint = _OTHER_LIBRARIES_NAMES.get(name)
        lines.append(f"{call} got an unexpected keyword argument {name!r}"
                     + (f": {hint}" if hint else ""))
    return "\n".join(lines)


# ---- columns that are not numbers -------------------------------------------------------------

def _encoding_hint(columns: list[Any]) -> str:
    """How to encode `columns` before the estimator, as README shows it."""
    return (
        "encode them as numbers first, e.g. with an OrdinalEncoder in a ColumnTransformer:\n"
        "    from sklearn.compose import make_column_transformer\n"
        "    from sklearn.pipeline import make_pipeline\n"
        "    from sklearn.preprocessing import OrdinalEncoder\n"
        f"    encode = make_column_transformer((OrdinalEncoder(), {columns!r}), "
        "remainder=\"passthrough\")\n"
        "    model = make_pipeline(encode, KAVRegressor()).fit(X, y)")


def _numeric_data(validate: Callable[[], Any], X: Any) -> Any:
    """validate() (scikit-learn's conversion of X to floats), with the columns of X that are
    not numbers named and refused: a data frame's by their dtypes before the conversion,
    an array's once the conversion has failed."""
    columns = _frame_columns_not_numeric(X)
    if columns is None:
        try:
            return validate()
        except ValueError:
            columns = _array_columns_not_numeric(X)
            if not columns:
                raise
    if not columns:
        return validate()
    listed = ", ".join(f"{name!r} ({kind})" for name, kind in columns)
    raise ValueError(f"KAVRegressor needs numbers in every column of X, and these columns "
                     f"are not: {listed}; {_encoding_hint([name for name, _ in columns])}")


def _frame_columns_not_numeric(X: Any) -> Optional[list[tuple[Any, str]]]:
    """(column, dtype) of every column of a pandas or polars data frame that does not hold
    numbers (a category column neither: it holds labels); None for anything else."""
    module = type(X).__module__.partition(".")[0]
    if module == "pandas" and hasattr(X, "columns") and hasattr(X, "dtypes"):
        from pandas.api.types import is_numeric_dtype  # type: ignore[import-untyped]

        return [(name, str(dtype)) for name, dtype in X.dtypes.items()
                if not is_numeric_dtype(dtype)]
    if module == "polars" and hasattr(X, "schema"):
        import polars

        return [(name, str(dtype)) for name, dtype in X.schema.items()
                if not (dtype.is_numeric() or dtype == polars.Boolean)]
    return None


def _array_columns_not_numeric(X: Any) -> list[tuple[Any, str]]:
    """(index, dtype) of every column of a 2-D array (or nested list) with an entry that does
    not convert to a float."""
    try:
        array = np.asarray(X)
    except ValueError:  # ragged rows: not a table whose columns could be named
        return []
    if array.ndim != 2 or array.dtype.kind not in "OUS":
        return []
    refused = []
    for j in range(array.shape[1]):
        try:
            array[:, j].astype(np.float64)
        except (TypeError, ValueError):
            refused.append((j, str(array.dtype)))
    return refused


# ---- progress lines ---------------------------------------------------------------------------

class _Output:
    """Where a fit's lines go: a text stream (sys.stdout as it was when the fit began), or
    nowhere. Each write is flushed, so that a terminal or notebook shows it at once."""

    def __init__(self, stream: Optional[TextIO]) -> None:
        self.stream = stream

    def write(self, text: str) -> None:
        if self.stream is not None:
            self.stream.write(text)
            self.stream.flush()


class _Progress:
    """The estimator's line per epoch (``verbosity >= 1``), in the form of the fit's lines.
    The run fits y * 2**exponent; its errors are reported in y's squared units."""

    PREFIX = "[kav::estimator] [INFO] "

    def __init__(self, output: _Output, epochs: int, started: float, exponent: int) -> None:
        self.output = output
        self.epochs = epochs
        self.started = started
        self.exponent = exponent

    def error(self, scaled: float) -> float:
        return float(_unscaled(scaled, 2 * self.exponent))

    def epoch_done(self, run: TrainingRun, monitor: Optional[_EarlyStopping]) -> None:
        text = (f"{run.epochs_done} of {self.epochs} epochs done: "
                f"training error {self.error(run.training_error):.6g}")
        if monitor is not None:
            text += f", validation error {self.error(-monitor.validation_scores[-1]):.6g}"
        self.line(f"{text}, {time.perf_counter() - self.started:.2f} s")

    def stopped(self, monitor: _EarlyStopping) -> None:
        trained = len(monitor.validation_scores) - 1
        self.line(f"Early stopping after epoch {trained} of {self.epochs}: no improvement in "
                  f"the last {monitor.settings.n_iter_no_change}; the model of epoch "
                  f"{monitor.best_epoch} is kept "
                  f"(validation error {self.error(-monitor.best_score):.6g})")

    def line(self, text: str) -> None:
        self.output.write(self.PREFIX + text + "\n")


def _after_epoch(monitor: Optional[_EarlyStopping],
                 progress: Optional[_Progress]) -> Optional[Callable[[TrainingRun], bool]]:
    """The after_epoch callback of TrainingRun.run: early stopping's, then the progress line."""
    if monitor is None and progress is None:
        return None

    def after_epoch(run: TrainingRun) -> bool:
        stop = monitor.after_epoch(run) if monitor is not None else False
        if progress is not None:
            progress.epoch_done(run, monitor)
        return stop

    return after_epoch


def _normalised_importance(model: KAV, X: FloatArray,
                           sample_weight: Optional[FloatArray] = None) -> FloatArray:
    if not model.stage_predictors:
        return np.zeros(X.shape[1])
    if sample_weight is None:
        combined = model.compute_combined_feature_importance(X)[0]
    else:
        from kav._explain import weighted_feature_importance

        combined = weighted_feature_importance(model_to_bytes(model), X, sample_weight)
    total = float(np.sum(combined))
    if not (total > 0 and math.isfinite(total)):
        return np.zeros(X.shape[1])
    normalised: FloatArray = combined / total
    return normalised
