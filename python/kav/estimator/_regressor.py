"""`KAVRegressor`: a scikit-learn regressor around `KAV.fit`."""
from __future__ import annotations

import math
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any, Optional, Union

import numpy as np
from sklearn.base import RegressorMixin  # type: ignore[import-untyped]

from kav._kavcore import KAV
from kav._results import TrainingResult
from kav.estimator._base import (
    Feature,
    FloatArray,
    IceCurves,
    KAVEstimator,
    PartialDependence,
    TrainingRows,
    model_prediction,
    named_parameters_only,
    names_of_other_libraries,
    unscaled,
)
from kav.shapley import Background, Mode, training_background

if TYPE_CHECKING:
    import shap  # type: ignore[import-untyped]
    from distributed import Client


class KAVRegressor(RegressorMixin, KAVEstimator):  # type: ignore[misc]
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

    X holds numbers, and categories in the columns ``categorical_features`` names (by
    default the pandas ``category`` and polars ``Categorical`` and ``Enum`` columns): the
    model fits those as categories (see ``categorical_features``). Any other column of
    strings or dates is refused with a ValueError that names it and the two ways to fit it
    (``categorical_features``, or an ``OrdinalEncoder`` in a ``ColumnTransformer``; see
    README).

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
        It records the fit of the scaled target (see Notes), and the estimator adds its own
        row to the table ``estimator_runs`` (the column names, the power of two the target
        was scaled by, the parameters as given and those it derived), from which the run
        report (``python3 -m kav.report``) names the features by their columns and shows the
        errors and stage weights in y's units.
    early_stopping : "auto" or bool
        Whether to stop training by the error on held-out rows; ``"auto"`` turns it on
        when `fit` gets more than 10 000 rows, as HistGradientBoostingRegressor does.
    validation_fraction : float in (0, 1), or int >= 1
        Share (a float) or number (an int) of the rows held out for early stopping; a
        share is rounded up to whole rows. At least one row must remain for training.
    n_iter_no_change : int >= 1
        Training stops after this many epochs in a row without an improvement of the best
        validation score by more than ``tol``. With ``epochs`` at most this (the defaults are
        10 and 10), every epoch is trained and early stopping only selects the best one.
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
    subsample : float in (0, 1], int >= 1, "auto" or None
        The rows each grid tensor of a stage is fitted on, drawn anew for every tree from its
        seed (row subsampling, as in stochastic gradient boosting): a share of the rows
        fitted on (a float), a number of them (an int, at most those rows), or ``"auto"``:
        five eighths of the first 20 000 rows fitted on and 15 % of the rows beyond them
        (6 250 of 10 000 rows, 24 500 of 100 000, 159 500 of 10⁶), each tree its own draw.
        The stage's aggregation, its weights, the training error and early stopping take
        every row. None or 1.0 fits every tree on every row. Binned engine only: with
        ``max_bins=None`` only None, 1.0, every row as a number, and ``"auto"`` (which then
        keeps every row) are accepted.
    categorical_features : "from_dtype", array-like of bool, int or str, or None
        The columns of X fitted as categories, as HistGradientBoostingRegressor takes them:
        ``"from_dtype"`` the pandas ``category`` and polars ``Categorical`` and ``Enum``
        columns; a boolean mask of the columns; their indices; their names (X a data frame);
        None none. Needs the binned engine (``max_bins`` set).

        `fit` learns each such column's categories (those present in X, in the order of a
        ``category`` or ``Enum`` dtype, else sorted), and every later X is read by them:
        values, not a frame's own category codes, so a frame whose category list differs
        predicts the same. A categorical feature's intervals are sets of categories adjacent
        in an order that every stage chooses anew before its trees are fitted: the categories
        by their mean residual (weighted, and smoothed toward the mean over all rows by three
        rows' weight, so that a rare category stays in the middle), and the model keeps it
        with the stage. A category not seen in training, and a missing value, go where the
        model sends missing values (see ``max_bins``); such a model takes NaN in every
        column. A feature takes at most ``max_bins - 1`` categories: beyond that the most
        frequent ``max_bins - 2`` keep their own and the others are fitted as one category,
        with a warning (``infrequent_categories_``).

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
    is_categorical_ : ndarray of bool of shape (`n_features_in_`,)
        Which features are fitted as categories.
    categories_ : list of length `n_features_in_`
        The categories `fit` learnt of every categorical feature (an array, in their order:
        the partial dependence takes them as values), None for the other features.
    infrequent_categories_ : list of length `n_features_in_`
        The categories of a feature with more than ``max_bins - 1`` that are fitted as one
        category (an array), else None.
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


    _model_attributes = ("model_",)
    _fitted_attributes = ("fit_result_",) + KAVEstimator._fitted_attributes
    _other_libraries_names = names_of_other_libraries("KAVRegressor", "least squares")

    @named_parameters_only
    def __init__(
        self,
        *,
        epochs: int = 10,
        decay: Union[float, str] = "auto",
        n_trees: int = 8,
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
        subsample: Union[float, int, str, None] = "auto",
        categorical_features: Any = "from_dtype",
        **other: Any,
    ) -> None:
        self._init_parameters(locals(), other)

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
        self._fit(X, y, sample_weight, fit_params)
        return self

    def predict(self, X: Any) -> FloatArray:
        """The model's prediction of every row of X, which must have the training columns.

        X may hold NaN when the model was fitted on data with missing values or with
        categorical features (see ``max_bins``); a model fitted without them refuses NaN.
        A categorical column's values are read by the categories learnt in `fit`.
        """
        rows = self._checked_rows(X)
        return model_prediction(self.model_, rows)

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
        and in `values` (the missing group) as it does at prediction. A categorical
        feature's values are categories (``categories_``); one not learnt in fit is the
        missing group.
        """
        return self._partial_dependence(self.model_, X, features, values)

    def ice_curves(self, X: Any, feature: Feature, values: Any) -> IceCurves:
        """Individual conditional expectation curves of `feature` for every row of X.

        Curve r, point t is the prediction of row r of X with `feature` (a column index
        or name) set to ``values[t]``; a NaN there, for a model fitted on data with missing
        values, is the prediction with the feature missing. A categorical feature's values
        are categories, as in `partial_dependence`.
        """
        return self._ice_curves(self.model_, X, feature, values)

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
        return self._background(background, mode).values(self._checked_rows(X))

    def shap_interaction_values(self, X: Any, background: Any = None, *,
                                mode: Optional[Mode] = None) -> FloatArray:
        """The exact Shapley interaction values (n_rows, n_features, n_features).

        Entry (r, i, j), i != j, is half the Shapley interaction index of features i and j,
        and (r, i, i) the rest of feature i's Shapley value, so that every matrix is
        symmetric and adds up along its rows to `shap_values` (same background and mode).
        """
        return self._background(background, mode).values(
            self._checked_rows(X), interactions=True)

    def explain(self, X: Any, background: Any = None, *,
                mode: Optional[Mode] = None) -> shap.Explanation:
        """`shap_values` with their base value and the rows as a ``shap.Explanation``.

        Needs the ``shap`` package (``pip install shap``);
        ``shap.plots.waterfall(estimator.explain(X)[0])`` and ``shap.plots.beeswarm`` draw
        it. Feature names are those seen during `fit`.
        """
        names = getattr(self, "feature_names_in_", None)
        return self._background(background, mode).explanation(
            self._checked_rows(X), None if names is None else list(names))

    # ---- what is the regressor's own -------------------------------------------------

    def _background(self, background: Any, mode: Optional[Mode]) -> Background:
        return self._shapley_background(self.model_, training_background(self), background,
                                        mode)

    def _encoded_target(self, y: Any) -> FloatArray:
        return np.ascontiguousarray(y, dtype=np.float64)

    def _target_exponent(self, y: FloatArray, sample_weight: Optional[FloatArray]) -> int:
        """The k for which y * 2**k has a standard deviation in [2**-0.5, 2**0.5): the power
        of two nearest 1 / std(y). A constant y is scaled by its magnitude instead, and all
        zeros (or a y without rows) by 1. Computed on y scaled below 1 in magnitude first, so
        neither the variance of a huge y overflows nor that of a tiny one underflows; scaling
        y by 2**j changes k by exactly -j."""
        peak = float(np.max(np.abs(y))) if y.size else 0.0
        if not (peak > 0 and math.isfinite(peak)):
            return 0
        shift = -math.frexp(peak)[1]
        scaled = np.ldexp(y, shift)
        spread = math.sqrt(_variance(scaled, sample_weight)) or math.ldexp(peak, shift)
        mantissa, exponent = math.frexp(spread)
        if mantissa < math.sqrt(0.5):
            exponent -= 1
        return shift - exponent

    def _target_variance(self, y: FloatArray, sample_weight: Optional[FloatArray]) -> float:
        """y's variance (with weights, weighted: they are relative, of mean 1 over y)."""
        return _variance(y, sample_weight)

    def _score(self, prediction: FloatArray, y: FloatArray,
               sample_weight: Optional[FloatArray]) -> float:
        """The negative mean squared error (weighted by sample_weight when given) of a
        prediction of y."""
        residual = y - prediction
        if sample_weight is None:
            return -float(np.mean(residual ** 2))
        return -float(np.average(residual ** 2, weights=sample_weight))

    def _keep_training_result(self, err: float, residuals: FloatArray, y_hat: FloatArray,
                              exponent: int) -> None:
        self.fit_result_ = TrainingResult(float(unscaled(err, 2 * exponent)),
                                          unscaled(residuals, exponent),
                                          unscaled(y_hat, exponent))

    def _keep_models(self, models: list[KAV], training_rows: list[TrainingRows]) -> None:
        (self.model_,) = models
        ((self.feature_importances_, background),) = training_rows
        self.marginal_factor_means_ = background.data
        self.expected_value_ = background.expected_value

    def _empty_model_warning(self, epochs_trained: int, tol: float) -> str:
        return (f"early stopping kept the model before the first epoch, which predicts 0 for "
                f"every row: none of the {epochs_trained} epochs trained improved the "
                f"validation score by more than tol={tol!r} (relative to the variance of y). "
                "Lower tol, raise n_iter_no_change, or fit with early_stopping=False.")


def _variance(y: FloatArray, sample_weight: Optional[FloatArray]) -> float:
    """y's variance, weighted by sample_weight when given."""
    if sample_weight is None:
        return float(np.var(y))
    mean = np.average(y, weights=sample_weight)
    return float(np.average((y - mean) ** 2, weights=sample_weight))
