"""What every kav estimator shares: its parameters and their checks, the checks of X, a fit
through `TrainingRun` (with early stopping, on this machine's threads or a Dask cluster, with
progress lines), the interpretation of its models, pickling and cloning.

A subclass says what is its own through hooks: how y is checked and encoded for the run
(`_encoded_target`), the loss the run minimises (`_loss_params`), the rows' weights beyond the
caller's (`_fit_weights`), the rows held out for early stopping (`_validation_split`), the
exact power of two the run fits y scaled by (`_target_exponent`, with the stage weights scaled
back), the spread ``alpha_per_sample`` follows (`_target_variance`), the score of early stopping
(`_score`), and what the fitted run leaves on the estimator (`_keep_training_result`,
`_keep_models`: one model per raw score of the run).
"""
from __future__ import annotations

import inspect
import math
import operator
import sys
import time
import warnings
from abc import ABC, abstractmethod
from collections.abc import Callable, Sequence
from contextlib import nullcontext
from numbers import Integral, Real
from typing import TYPE_CHECKING, Any, ContextManager, NamedTuple, Optional, TypeVar, Union

import numpy as np
import numpy.typing as npt
from sklearn.base import BaseEstimator  # type: ignore[import-untyped]
from sklearn.exceptions import ConvergenceWarning  # type: ignore[import-untyped]
from sklearn.utils._param_validation import (  # type: ignore[import-untyped]
    HasMethods,
    Interval,
    RealNotInt,
    StrOptions,
)
from sklearn.utils.validation import (  # type: ignore[import-untyped]
    check_array,
    check_is_fitted,
    validate_data,
)

from kav._categories import FROM_DTYPE, CategoryEncoding
from kav._kavcore import KAV
from kav._model_bytes import model_from_bytes, model_to_bytes
from kav._run_record import Derived
from kav._run_record import write as record_run
from kav._training import StageTasks, TrainingRun, scale_feature_values, scale_stage_weights
from kav.estimator._early_stopping import (
    EarlyStopping,
    StoppingSettings,
    stopping_settings,
    validation_split,
)
from kav.estimator._input_checks import (
    checked_sample_weight,
    numeric_data,
    refuse_fit_params,
    unexpected_arguments_text,
    weighted_rows,
)
from kav.estimator._progress import Output, Progress, after_epoch
from kav.shapley import Background, Mode

if TYPE_CHECKING:
    from distributed import Client

TreeExecutor = Callable[[StageTasks], Sequence[bytes]]
FloatArray = npt.NDArray[np.float64]
Feature = Union[int, str]
Estimator = TypeVar("Estimator", bound="KAVEstimator")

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


def _at_least(kind: type, low: float) -> _Range:
    """[low, inf) of numbers of `kind` (Integral or Real): NaN and infinity are refused."""
    return _Range(kind, low, None, closed="left")


def named_parameters_only(init: Callable[..., None]) -> Callable[..., None]:
    """`init` shown (to help, to IDEs and to scikit-learn, which reads the parameters from
    it) without its ``**`` catch-all, which only exists to refuse names with a hint."""
    signature = inspect.signature(init)
    named = [p for p in signature.parameters.values() if p.kind is not p.VAR_KEYWORD]
    setattr(init, "__signature__", signature.replace(parameters=named))
    return init


def names_of_other_libraries(estimator: str, stage_weights_fit: str) -> dict[str, str]:
    """What users of other boosting libraries type, and what does that job in `estimator`,
    whose stage weights are fitted by `stage_weights_fit` after every epoch."""
    return {
        "random_state": "use seed (the seed of the random generator and of the validation "
                        "split)",
        "n_estimators": "use epochs (the number of boosting stages; n_trees is the number of "
                        "trees fitted and aggregated within one stage)",
        "max_iter": "use epochs (the number of boosting stages; with early stopping the most "
                    "trained)",
        "learning_rate": f"no parameter of {estimator} does that: there is no shrinkage, the "
                         f"weights of all stages are fitted by {stage_weights_fit} after every "
                         "epoch; alpha_per_sample, n_iter and epochs regularise instead",
        "verbose": "use verbosity (0 silent, 1 one line per epoch, 2 and 3 also the fit's info "
                   "and debug lines)",
        "n_jobs": f"no parameter of {estimator} does that: the trees of a stage run on the "
                  "OpenMP worker pool; set OMP_NUM_THREADS, or call fit inside "
                  "threadpoolctl.threadpool_limits(n)",
    }


class KAVEstimator(BaseEstimator, ABC):  # type: ignore[misc]
    """The shared part of `KAVRegressor` and its kin; see the module's documentation."""

    _own_params: tuple[str, ...] = (
        "alpha_per_sample", "early_stopping", "validation_fraction", "n_iter_no_change", "tol",
        "client", "categorical_features")
    """Parameters of the estimator that the training run does not take."""
    _model_attributes: tuple[str, ...] = ()
    """The fitted attributes that hold a KAV model (the first one tells a fitted estimator);
    pickles carry them as model files."""
    _fitted_attributes: tuple[str, ...] = (
        "feature_importances_", "n_features_in_", "feature_names_in_", "decay_", "n_epochs_",
        "train_score_", "validation_score_", "expected_value_", "marginal_factor_means_",
        "is_categorical_", "categories_", "infrequent_categories_", "_categories",
        "_learnt_missing")
    """Everything a fit leaves (besides the model attributes), forgotten when a fit starts."""
    _numeric_target = True
    """Whether y is converted to numbers when X is checked (scikit-learn's y_numeric)."""
    _error_name = "error"
    """What the progress lines call the run's training error and the negated score."""
    _variance_text = "the variance of the target as fitted (y × 2^{exponent})"
    """What `_target_variance` is, for the run database's record of the derived alpha."""
    _other_libraries_names: dict[str, str] = {}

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
        "categorical_features": [StrOptions({FROM_DTYPE}), "array-like", None],
        "subsample": [_Range(RealNotInt, 0, 1, closed="right"), _at_least(Integral, 1),
                      StrOptions({"auto"}), None],
        # A parameter added to a constructor gets its row here (sklearn's conformance test
        # checks that every one has).
    }

    # The parameters, which every subclass's constructor declares with its defaults.
    epochs: int
    decay: Union[float, str]
    alpha: float
    alpha_per_sample: float
    seed: int
    verbosity: int
    early_stopping: Union[bool, str]
    validation_fraction: Union[float, int]
    n_iter_no_change: int
    tol: float
    client: Optional[Client]
    max_bins: Optional[int]
    categorical_features: Any

    def _init_parameters(self, arguments: dict[str, Any], other: dict[str, Any]) -> None:
        """Stores the constructor's `arguments` (its locals) as they are. `other` (its
        catch-all) is only there to say what to type instead: Python's own error names no
        alternative. The signature others see leaves it out, so get_params and clone never
        meet it."""
        if other:
            raise TypeError(unexpected_arguments_text(f"{type(self).__name__}()", other,
                                                      self._other_libraries_names))
        for name in self._get_param_names():
            setattr(self, name, arguments[name])

    # ---- hooks --------------------------------------------------------------------------------

    @abstractmethod
    def _encoded_target(self, y: Any) -> FloatArray:
        """y (as scikit-learn's check left it) as the float64 values the run fits."""

    @abstractmethod
    def _target_exponent(self, y: FloatArray, sample_weight: Optional[FloatArray]) -> int:
        """The k for which the run fits y * 2**k (its stage weights are scaled back by 2**-k);
        0 fits y as it is."""

    @abstractmethod
    def _target_variance(self, y: FloatArray, sample_weight: Optional[FloatArray]) -> float:
        """The spread of the (scaled) target that ``alpha_per_sample`` multiplies."""

    @abstractmethod
    def _score(self, prediction: FloatArray, y: FloatArray,
               sample_weight: Optional[FloatArray]) -> float:
        """The score (higher is better) of the run's current model from its prediction of rows
        whose target is y, y scaled as the run fits it."""

    @abstractmethod
    def _keep_training_result(self, err: float, residuals: FloatArray, y_hat: FloatArray,
                              exponent: int) -> None:
        """Keeps what the run reports of the rows fitted on (y scaled by 2**exponent)."""

    @abstractmethod
    def _keep_models(self, models: list[KAV], training_rows: list[TrainingRows]) -> None:
        """Keeps the fitted models (one per raw score of the run, in y's units), and what each
        tells of the rows it was fitted on."""

    @abstractmethod
    def _empty_model_warning(self, epochs_trained: int, tol: float) -> str:
        """The warning when early stopping keeps the model before the first epoch."""

    def _loss_params(self) -> dict[str, Any]:
        """The loss's arguments of the training run: none for its default, squared error."""
        return {}

    def _fit_weights(self, sample_weight: Optional[FloatArray],
                     y: FloatArray) -> Optional[FloatArray]:
        """The rows' weights of the fit (and of early stopping's score) from the caller's
        (checked, or None) and the encoded y."""
        return sample_weight

    def _refuse_singular_penalties(self) -> None:
        """A fit without any update penalty learns nothing on most data: a group whose positive
        and negative parts coincide has a singular update system, which gives the zero update
        (KAV.fit only warns of the constant model it then returns)."""
        if self.alpha == 0 and self.alpha_per_sample == 0 and self.tilt_tau == 0:
            raise ValueError(
                "alpha, alpha_per_sample and tilt_tau are all 0: without a penalty the update "
                "system of a group whose positive and negative parts coincide is singular, "
                "singular systems give the zero update, and the model would predict a "
                "constant. Give tilt_tau (default 0.01) or alpha_per_sample (default 3e-05) "
                "a positive value.")

    def _validation_split(self, y: FloatArray, validation_size: int
                          ) -> tuple[npt.NDArray[np.intp], npt.NDArray[np.intp]]:
        """(rows fitted on, rows held out) for early stopping, each in the original order."""
        return validation_split(len(y), validation_size, self.seed)

    # ---- the fit ------------------------------------------------------------------------------

    def _fit(self, X: Any, y: Any, sample_weight: Any, fit_params: dict[str, Any]) -> None:
        """The fit of every subclass (see its `fit`)."""
        refuse_fit_params(type(self).__name__, fit_params)
        # A fit that fails leaves the estimator unfitted rather than holding the previous
        # model beside the new data's column count.
        for name in self._model_attributes + self._fitted_attributes:
            self.__dict__.pop(name, None)
        self._validate_params()
        self._refuse_singular_penalties()
        started = time.perf_counter()
        binned = self.max_bins is not None
        categories = CategoryEncoding.learn(
            X, self.categorical_features, None if self.max_bins is None else self.max_bins - 1,
            type(self).__name__)
        if categories.features and not binned:
            raise ValueError(
                "categorical features need the binned engine, but max_bins=None fits with the "
                "exact one: set max_bins (its default is 255), or categorical_features=None "
                "to fit no column as categories")
        encoded = categories.encode(X)
        X, y = numeric_data(lambda: validate_data(
            self, encoded, y, dtype=np.float64, y_numeric=self._numeric_target,
            ensure_all_finite="allow-nan" if binned else True), encoded, type(self).__name__)
        y = self._encoded_target(y)
        weights = self._fit_weights(checked_sample_weight(sample_weight, X), y)
        stopping = self._early_stopping_settings(len(y))
        w_fit = w_validation = weights
        fit_rows: Optional[npt.NDArray[np.intp]] = None
        if stopping is not None:
            fit_rows, validation_rows = self._validation_split(y, stopping.validation_size)
            if weights is not None:
                w_fit, w_validation = weights[fit_rows], weights[validation_rows]
        fit_rows, w_fit = weighted_rows(fit_rows, w_fit)
        y_fit = y if fit_rows is None else y[fit_rows]
        nan_rows = np.isnan(X).any(axis=1)
        # A model with categorical features sends missing values where unseen categories go.
        learns_missing = binned and (bool(categories.features) or bool(
            (nan_rows if fit_rows is None else nan_rows[fit_rows]).any()))
        if not learns_missing and stopping is not None and nan_rows[validation_rows].any():
            raise ValueError(
                "X holds NaN only in the rows held out for early stopping: a model fitted "
                "on the other rows learns no interval for missing values and cannot score "
                "them. Use another seed or validation_fraction, or early_stopping=False.")
        del nan_rows
        # The model is fitted to y, and to the features of tiny values, scaled by exact powers
        # of two, and scaled back.
        x_exponents = feature_exponents(X, fit_rows)
        # A binned fit on this machine reads the rows it fits on and holds out from X by index,
        # where they lie (what its rows tell of the model comes from the run's bins). The exact
        # engine reads its rows again at the end, a Dask cluster is sent them, and features of
        # tiny values are fitted scaled: those take the rows gathered from X, once.
        by_index = binned and self.client is None and not x_exponents.any()
        x_fit: Optional[FloatArray] = None
        x_run, x_held_out = X, None
        if not by_index:
            x_fit = x_run = X if fit_rows is None else X[fit_rows]
            if stopping is not None:
                x_held_out = X[validation_rows]
            if x_exponents.any():
                # The gathered rows of a binned fit are scaled where they lie; X itself, and
                # the exact fit's rows, which it reads again at the end, stay as they are.
                scaled_in_place = binned and fit_rows is not None
                x_run = np.ldexp(x_fit, x_exponents, out=x_fit if scaled_in_place else None)
                if x_held_out is not None:
                    x_held_out = np.ldexp(x_held_out, x_exponents, out=x_held_out)
        exponent = self._target_exponent(y_fit, w_fit)
        y_scaled = np.ldexp(y_fit, exponent)
        params, derived = self._training_params(y_scaled, w_fit, exponent)
        params["categorical_features"] = categories.features
        if categories.features:
            names = getattr(self, "feature_names_in_", None)
            derived.add("categorical_features", categories.features, categories.describe(
                [f"x{j}" for j in range(X.shape[1])] if names is None else list(names)))
        output = Output(sys.stdout if self.verbosity > 0 else None)
        progress = (Progress(output, params["epochs"], started,
                             lambda error: float(unscaled(error, 2 * exponent)),
                             self._error_name)
                    if self.verbosity > 0 else None)
        with self._tree_executor(x_run, w_fit) as executor:
            # The run reads the rows where they lie: they stay as they are until fit returns.
            run = TrainingRun(x_run, y_scaled, **params, console=output.write,
                              sample_weight=w_fit, held_out=x_held_out, copy=False,
                              rows=fit_rows if by_index else None,
                              held_out_rows=(validation_rows if by_index and stopping is not None
                                             else None))
            monitor = None
            if stopping is not None:
                monitor = EarlyStopping(stopping, self._score,
                                        np.ldexp(y[validation_rows], exponent), w_validation)
                monitor.record(run)  # the model before the first epoch
            run.run(executor, after_epoch=after_epoch(monitor, progress))
        if progress is not None and monitor is not None:
            progress.kept(monitor)
        kept_epochs = None if monitor is None else monitor.best_epoch
        models_bytes = run.output_models(kept_epochs)
        # A binned fit's rows are read from their bins, which only the run holds.
        summaries = run.training_rows_summary(kept_epochs) if binned else None
        if monitor is None:
            _, err, residuals, y_hat = run.finish()
            self.train_score_ = self.validation_score_ = np.empty(0)
        else:
            run.finish()
            assert monitor.best_result is not None  # the model before any epoch was recorded
            err, residuals, y_hat = monitor.best_result
            self.train_score_ = unscaled(np.array(monitor.train_scores), 2 * exponent)
            self.validation_score_ = unscaled(np.array(monitor.validation_scores),
                                              2 * exponent)
        if run.run_id is not None:  # the fit's records are written: add the estimator's
            self._record_run(run.run_id, exponent, derived)
        models = [model_from_bytes(self._unscaled_model(model_bytes, exponent, x_exponents))
                  for model_bytes in models_bytes]
        self._keep_training_result(err, residuals, y_hat, exponent)
        n_epochs = len(models[0].stage_predictors)
        if monitor is not None and n_epochs == 0 and len(monitor.train_scores) > 1:
            warnings.warn(self._empty_model_warning(len(monitor.train_scores) - 1,
                                                    monitor.settings.tol),
                          ConvergenceWarning, stacklevel=3)
        self._learnt_missing = learns_missing
        self._keep_categories(categories)
        self.decay_ = params["decay"]
        self.n_epochs_ = n_epochs
        if summaries is None:
            assert x_fit is not None  # the exact engine's rows are gathered
            training_rows = [TrainingRows.of_rows(model, x_fit, w_fit) for model in models]
        else:
            training_rows = [TrainingRows.of_summary(model, importance, means)
                             for model, (importance, means) in zip(models, summaries)]
        self._keep_models(models, training_rows)

    @staticmethod
    def _unscaled_model(model_bytes: bytes, exponent: int, x_exponents: Any) -> bytes:
        """A model the run fitted on y * 2**exponent and x's columns times 2**x_exponents,
        scaled back to y's and x's units (exactly: powers of two)."""
        if exponent:
            model_bytes = scale_stage_weights(model_bytes, -exponent)
        if x_exponents.any():
            model_bytes = scale_feature_values(model_bytes, np.ldexp(1.0, -x_exponents))
        return model_bytes

    def _training_params(self, y: FloatArray, sample_weight: Optional[FloatArray],
                         exponent: int) -> tuple[dict[str, Any], Derived]:
        """The arguments of TrainingRun (those of KAV.fit) for a fit to y (the target times
        2**exponent), and how those that differ from the parameters follow from them."""
        params: dict[str, Any] = self.get_params(deep=False)
        own = {name: params.pop(name) for name in self._own_params}
        derived = Derived()
        per_sample = own["alpha_per_sample"]
        if per_sample != 0:
            # The ridge penalty's part that grows with the data.
            variance = self._target_variance(y, sample_weight)
            alpha = params["alpha"]
            params["alpha"] = alpha + per_sample * len(y) * variance
            derived.add("alpha", params["alpha"],
                        f"alpha {alpha!r} + alpha_per_sample {per_sample!r} × {len(y)} rows "
                        f"fitted on × {variance:.6g}, "
                        + self._variance_text.format(exponent=exponent))
        if isinstance(params["decay"], str):  # "auto", the only text the constraints let through
            params["decay"] = max(0.0, 1.0 - (DECAY_SCALE / len(y)) ** (1 / 3))
            derived.add("decay", params["decay"],
                        f'decay="auto": max(0, 1 − ({DECAY_SCALE:g} / {len(y)} rows fitted '
                        "on)^(1/3))")
        # Level 1 is the estimator's own line per epoch; the fit's lines start at level 2.
        params["verbosity"] = max(params["verbosity"] - 1, 0)
        # The exact engine fits every row: "auto" asks nothing of it, and its run stays that of
        # KAV.fit (hyper-parameter line and run database included).
        if params["max_bins"] is None and params["subsample"] == "auto":
            params["subsample"] = None
        params.update(self._loss_params())
        return params, derived

    def _keep_categories(self, categories: CategoryEncoding) -> None:
        """What the fit learnt of X's categorical columns, per feature."""
        self._categories = categories
        columns = [categories.columns.get(j) for j in range(self.n_features_in_)]
        self.is_categorical_ = np.array([column is not None for column in columns])
        self.categories_ = [None if column is None else column.categories for column in columns]
        self.infrequent_categories_ = [None if column is None else column.infrequent
                                       for column in columns]

    def _record_run(self, run_id: int, exponent: int, derived: Derived) -> None:
        """Adds what the estimator knows of its fit to the run database the fit wrote."""
        params = self.get_params(deep=False)
        names = getattr(self, "feature_names_in_", None)
        record_run(params["visualdb"], run_id, type(self).__name__,
                   None if names is None else [str(name) for name in names], exponent,
                   params, derived)

    def _early_stopping_settings(self, n_samples: int) -> Optional[StoppingSettings]:
        return stopping_settings(self.early_stopping, self.validation_fraction,
                                 self.n_iter_no_change, self.tol, n_samples)

    def _tree_executor(self, x: FloatArray, sample_weight: Optional[FloatArray]
                       ) -> ContextManager[Optional[TreeExecutor]]:
        """Where the trees of the fit run: the client's cluster, or None for this machine."""
        if self.client is None:
            return nullcontext()
        from kav.dask import tree_executor  # imports Dask, only for a fit that uses it

        return tree_executor(self.client, x, sample_weight=sample_weight)

    # ---- the rows a fitted estimator reads ---------------------------------------------------

    def _category_encoding(self) -> CategoryEncoding:
        """How the fit encodes X's categorical columns (none for an estimator unpickled from
        before they existed)."""
        return getattr(self, "_categories", None) or CategoryEncoding()

    def _checked_rows(self, X: Any) -> FloatArray:
        check_is_fitted(self)
        encoded = self._category_encoding().encode(X)
        rows: FloatArray = numeric_data(
            lambda: validate_data(self, encoded, dtype=np.float64, reset=False,
                                  ensure_all_finite="allow-nan"), encoded, type(self).__name__)
        self._refuse_unlearnt_nan(rows, "X")
        return rows

    def _refuse_unlearnt_nan(self, data: FloatArray, name: str) -> None:
        """NaN in `data` only for a model that learnt where missing values go. The model
        itself would send it to the first interval of its feature, a place the fit never
        chose for it."""
        if not getattr(self, "_learnt_missing", False) and np.isnan(data).any():
            raise ValueError(
                f"{name} contains NaN, but the model was fitted on data without missing values "
                f"and has no interval for them: impute {name}, or fit on data with NaN (max_bins "
                "set) so that the model learns where missing values go")

    def _checked_background(self, background: Any) -> FloatArray:
        names = getattr(self, "feature_names_in_", None)
        if names is not None and hasattr(background, "columns"):
            columns = [str(column) for column in background.columns]
            if columns != list(names):
                raise ValueError(
                    f"background has the columns {columns}, but the estimator was fitted "
                    f"on {list(names)}")
        rows: FloatArray = check_array(self._category_encoding().encode(background),
                                       dtype=np.float64, input_name="background",
                                       ensure_min_samples=0, ensure_all_finite="allow-nan")
        self._refuse_unlearnt_nan(rows, "background")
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

    # ---- interpretation of one model ---------------------------------------------------------

    def _dependence_inputs(self, X: Any, features: Union[Feature, Sequence[Feature]],
                           values: Any) -> tuple[list[int], FloatArray, FloatArray]:
        """(feature indices, rows of X, points) of a partial dependence, checked."""
        indices = self._feature_indices(features)
        if len(set(indices)) != len(indices):
            raise ValueError(f"features must name distinct columns, got {features!r}")
        X = self._checked_rows(X)
        # A categorical feature's values are its categories.
        categories = self._category_encoding()
        points = np.asarray(values, dtype=object if categories.features else np.float64)
        if points.ndim == 1 and len(indices) == 1:
            points = points[:, np.newaxis]
        if points.ndim != 2 or points.shape[1] != len(indices):
            raise ValueError(
                f"values must have one column per feature ({len(indices)}), "
                f"got an array of shape {points.shape}")
        points = _finite_or_missing(np.column_stack([categories.codes(j, points[:, k])
                                                     for k, j in enumerate(indices)]))
        self._refuse_unlearnt_nan(points, "values")
        return indices, X, np.ascontiguousarray(points)

    def _partial_dependence(self, model: KAV, X: Any,
                            features: Union[Feature, Sequence[Feature]],
                            values: Any) -> PartialDependence:
        indices, X, points = self._dependence_inputs(X, features, values)
        constants, parts = model.compute_partial_dependence_function(indices, points, X)
        return PartialDependence(parts.sum(axis=1), parts, constants)

    def _ice_curves(self, model: KAV, X: Any, feature: Feature, values: Any) -> IceCurves:
        check_is_fitted(self)
        index = self._feature_index(feature)
        X = self._checked_rows(X)
        grid = _finite_or_missing(self._category_encoding().codes(index, values))
        self._refuse_unlearnt_nan(grid, "values")
        if grid.ndim != 1 or grid.size == 0:
            raise ValueError(f"values must be a non-empty 1-D array, got shape {grid.shape}")
        parts = model.compute_ice_curves(X, index, np.ascontiguousarray(grid), X)
        return IceCurves(parts.sum(axis=2), parts)

    def _shapley_background(self, model: KAV, default: Optional[Background], background: Any,
                            mode: Optional[Mode]) -> Background:
        """The background of Shapley values: these rows, or the training rows' marginals
        (`default`)."""
        check_is_fitted(self)
        rows = None if background is None else self._checked_background(background)
        return Background.resolve(model, rows, mode, default)

    # ---- scikit-learn's protocol --------------------------------------------------------------

    def __sklearn_is_fitted__(self) -> bool:
        return self._model_attributes[0] in self.__dict__

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        # The binned engine learns where missing values go; the exact one refuses them.
        tags.input_tags.allow_nan = self.max_bins is not None
        return tags

    def set_params(self: Estimator, **params: Any) -> Estimator:
        """Set parameters by name, as scikit-learn's estimators do; a name of another
        library is refused with the parameter of ours that does its job."""
        misnamed = {name: value for name, value in params.items()
                    if name in self._other_libraries_names}
        if misnamed:
            raise ValueError(unexpected_arguments_text(f"{type(self).__name__}.set_params()",
                                                       misnamed, self._other_libraries_names))
        estimator: Estimator = super().set_params(**params)
        return estimator

    # ---- pickling and copying -----------------------------------------------------------------

    def __getstate__(self) -> dict[str, Any]:
        # The models are compiled objects without pickle support: carry their model files. A
        # Dask client is a connection to this process's cluster, not a value: it stays behind.
        state = dict(super().__getstate__())
        for name in self._model_attributes:
            value = state.get(name)
            if isinstance(value, KAV):
                state[name] = model_to_bytes(value)
            elif isinstance(value, list):
                state[name] = [model_to_bytes(model) for model in value]
        state["client"] = None
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        state = dict(state)
        for name in self._model_attributes:
            value = state.get(name)
            if isinstance(value, bytes):
                state[name] = model_from_bytes(value)
            elif isinstance(value, list):
                state[name] = [model_from_bytes(model) for model in value]
        super().__setstate__(state)

    def __sklearn_clone__(self: Estimator) -> Estimator:
        # Clones (cross-validation, grid search) fit on the same cluster: they share the client,
        # which cannot be copied.
        client, self.client = self.client, None
        try:
            twin: Estimator = super().__sklearn_clone__()
        finally:
            self.client = client
        twin.client = client
        return twin


# A feature whose largest magnitude lies below this is fitted scaled up by a power of two: the
# exact engine's tie threshold (2.2e-16) and the union of a stage's splits (values closer than
# 1e-12 are one) are absolute, and would merge the values of a feature at that scale.
SMALL_FEATURE = 2.0 ** -20


def feature_exponents(x: FloatArray, rows: Optional[npt.NDArray[np.intp]] = None
                      ) -> npt.NDArray[np.intc]:
    """Per column of x (of its rows `rows` when given), the exponent k whose 2**k brings a
    feature of tiny values (largest finite magnitude below SMALL_FEATURE) into [0.5, 1); 0 for
    every other feature, whose model is then the one fitted on x itself."""
    # The columns' finite extremes, with a mask of x's size but no array of its values (a
    # column without a finite value gives -inf and inf, read as 0).
    finite = np.isfinite(x)
    if rows is not None:
        in_rows = np.zeros(x.shape[0], dtype=bool)
        in_rows[rows] = True
        finite &= in_rows[:, np.newaxis]
    high = np.max(x, axis=0, where=finite, initial=-np.inf)
    low = np.min(x, axis=0, where=finite, initial=np.inf)
    peak = np.fmax(np.abs(high), np.abs(low))
    peak[np.isinf(peak)] = 0.0
    _, exponent = np.frexp(peak)
    scaled: npt.NDArray[np.intc] = np.where((peak > 0) & (peak < SMALL_FEATURE), -exponent,
                                            0).astype(np.intc)
    return scaled


def _finite_or_missing(values: Any) -> FloatArray:
    """The values of a partial dependence or ICE curve: numbers, or NaN for the missing group
    of a model that learnt one; an infinite value is refused, as fit and predict refuse it."""
    points: FloatArray = np.asarray(values, dtype=np.float64)
    if np.isinf(points).any():
        at = tuple(int(i) for i in np.argwhere(np.isinf(points))[0])
        raise ValueError(f"values must be finite or NaN: it is {points[at]} at index "
                         f"{at[0] if len(at) == 1 else at}")
    return points


def unscaled(values: Any, exponent: int) -> Any:
    """values * 2**-exponent: exact, and inf where the value in y's units overflows."""
    with np.errstate(over="ignore"):
        return np.ldexp(values, -exponent)


def model_prediction(model: KAV, X: FloatArray) -> FloatArray:
    """The model's prediction of the rows X. The model early stopping keeps before the first
    epoch predicts 0, for NaN too (it has no grid to say where NaN goes)."""
    if not model.stage_predictors:
        return np.zeros(X.shape[0])
    prediction: FloatArray = model.predict(X)
    return prediction


class TrainingRows(NamedTuple):
    """What a fitted model tells of the rows it was fitted on (each weighing as in the fit)."""

    importance: FloatArray
    """The combined feature importance, normalised to sum to 1; all zeros when the model has
    no split."""
    background: Background
    """The default Shapley background: the marginals of the rows."""

    @classmethod
    def of_rows(cls, model: KAV, X: FloatArray,
                sample_weight: Optional[FloatArray]) -> TrainingRows:
        """From the rows X themselves (weighted by sample_weight)."""
        if not model.stage_predictors:  # it reads no feature value (NaN included)
            return cls(np.zeros(X.shape[1]), Background.of_factor_means(
                model_to_bytes(model), np.zeros((0, X.shape[1]))))
        if sample_weight is None:
            combined = model.compute_combined_feature_importance(X)[0]
        else:
            from kav._explain import weighted_feature_importance

            combined = weighted_feature_importance(model_to_bytes(model), X, sample_weight)
        return cls(normalised(combined), Background.of_training_rows(model, X, sample_weight))

    @classmethod
    def of_summary(cls, model: KAV, importance: FloatArray, means: FloatArray) -> TrainingRows:
        """From what `TrainingRun.training_rows_summary` gives of the model (in the units the
        run fitted, which neither depends on)."""
        return cls(normalised(importance), Background.of_factor_means(model_to_bytes(model), means))


def normalised(importance: FloatArray) -> FloatArray:
    """Feature importances normalised to sum to 1; all zeros when they sum to no positive
    finite total (a model without a split)."""
    total = float(np.sum(importance))
    if not (total > 0 and math.isfinite(total)):
        return np.zeros(importance.shape[0])
    result: FloatArray = importance / total
    return result
