"""`KAVClassifier`: a scikit-learn classifier on the KAV model, fitted by log-loss."""
from __future__ import annotations

import math
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any, Literal, Optional, Union

import numpy as np
import numpy.typing as npt
from sklearn.base import ClassifierMixin  # type: ignore[import-untyped]
from sklearn.model_selection import StratifiedShuffleSplit  # type: ignore[import-untyped]
from sklearn.utils._param_validation import StrOptions  # type: ignore[import-untyped]
from sklearn.utils.class_weight import compute_class_weight  # type: ignore[import-untyped]
from sklearn.utils.multiclass import check_classification_targets  # type: ignore[import-untyped]
from sklearn.utils.validation import check_is_fitted  # type: ignore[import-untyped]

from kav._kavcore import KAV
from kav._model_bytes import model_to_bytes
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
)
from kav.shapley import Background, Mode

if TYPE_CHECKING:
    import shap  # type: ignore[import-untyped]
    from distributed import Client

Response = Literal["raw", "probability"]
RESPONSES: tuple[Response, ...] = ("raw", "probability")


class KAVClassifier(ClassifierMixin, KAVEstimator):  # type: ignore[misc]
    """Boosted grid-tensor classification (KAV models fitted by log-loss) as a scikit-learn
    classifier, for two classes or more.

    The model is a raw score per class, each an ordinary `kav.KAV` model (``models_``): for
    two classes one score, the log-odds of ``classes_[1]`` (its probability is the score's
    sigmoid; ``model_`` is that model); for K > 2 classes one score per class, whose softmax
    gives the class probabilities. A KAV model's stages add up, so a raw score is a sum of
    stages, each a difference of two products of one factor per feature; every tool that
    reads a KAV model (``save``/``load``, Shapley values, partial dependence, `kav.plot`)
    reads each class's model unchanged.

    Every epoch fits one stage per raw score by a Newton step of the log-loss: the trees of
    a score fit its working response ``(y_k - p_k) / (p_k (1 - p_k))`` with the weights
    ``p_k (1 - p_k)`` (times the rows' sample weights), and then the weights of all stages of
    every score are refitted by a few Newton iterations of the log-likelihood with a small
    ridge penalty. The trees of all classes are independent: the pool (or the cluster of
    ``client``) fits them together.

    The parameters are `KAVRegressor`'s (see there; the same names mean the same things)
    plus ``class_weight``; their defaults were chosen by the same cross-validated,
    time-aware study on the classification suite (bench/README.md), early stopping follows
    HistGradientBoostingClassifier (``"auto"``: on beyond 10 000 rows, on the held-out
    log-loss, the rows held out drawn stratified by class), and ``verbosity`` is 0. There is
    no target scaling: the trees fit working responses whose weights are scaled to mean 1,
    so ``alpha``, ``min_split_loss``, ``tilt_tau`` and ``tilt_rho`` are in the units of those
    responses, and ``alpha_per_sample`` adds ``alpha_per_sample * n_samples`` to ``alpha``.

    Parameters
    ----------
    epochs, decay, n_trees, n_iter, split_try, colsample_bytree, alpha, complexity_penalty, \
min_split_loss, min_interval_samples, refinement_strategy, prior_sample_size, update_clamp, \
tilt_tau, tilt_rho, split_strategy, top_k, must_fill_all_k, similarity_threshold, bagged, \
seed, verbosity, visualdb, client, max_bins, subsample, categorical_features
        As for `KAVRegressor`. ``verbosity=1`` writes the training log-loss (and with early
        stopping the validation log-loss) of every epoch. ``subsample="auto"`` draws more
        rows here: every row up to 20 000 rows fitted on, and beyond them a quarter of the
        rows beyond (the working responses of a small fit gain from every row).
    alpha_per_sample : float, >= 0
        Adds ``alpha_per_sample * n_samples`` to ``alpha``, n_samples the rows fitted on.
    early_stopping : "auto" or bool
        Whether to stop training by the log-loss of held-out rows; ``"auto"`` turns it on
        when `fit` gets more than 10 000 rows.
    validation_fraction : float in (0, 1), or int >= 1
        Share or number of the rows held out for early stopping, drawn with ``seed`` and
        stratified by class (every class needs two rows at least).
    n_iter_no_change : int >= 1
        Training stops after this many epochs in a row without an improvement of the best
        validation score by more than ``tol``.
    tol : float >= 0
        Smallest improvement of the validation score (the negative log-loss) that counts.
    class_weight : dict, "balanced" or None
        Weights of the classes, multiplying the rows' sample weights: a dict from class
        label to weight, "balanced" for weights inversely proportional to the classes'
        frequencies (``n_samples / (n_classes * count)``), or None for weights of 1. Early
        stopping scores the held-out rows by the same weights.

    Attributes
    ----------
    classes_ : ndarray of shape (`n_classes_`,)
        The class labels, sorted.
    n_classes_ : int
        Number of classes.
    models_ : list of kav.KAV
        The model of every raw score: one for two classes, one per class beyond.
    model_ : kav.KAV
        Of a binary classifier: its one model, the log-odds of ``classes_[1]``.
    feature_importances_ : ndarray of shape (`n_features_in_`,)
        The combined feature importance of the models on the rows fitted on (weighted),
        each normalised to sum to 1, averaged over the raw scores.
    decay_, n_epochs_, n_features_in_, feature_names_in_, is_categorical_, categories_, \
infrequent_categories_
        As for `KAVRegressor`.
    train_score_, validation_score_ : ndarray of shape (epochs trained + 1,)
        With early stopping, the negative log-loss of the rows fitted on and of the held-out
        rows after 0, 1, 2, ... epochs; empty without.
    expected_value_ : float or ndarray of shape (`n_classes_`,)
        The base value of `shap_values` with the default background (the product of the
        features' marginal distributions over the rows fitted on), in raw-score units: a
        float for two classes, one per class beyond, as the ``shap`` package gives them.
    marginal_factor_means_ : ndarray of shape (n_outputs, 2 * `n_epochs_`, `n_features_in_`)
        What that background is made of, per raw score (see `KAVRegressor`).
    """

    _model_attributes = ("models_",)
    _fitted_attributes = ("classes_", "n_classes_") + KAVEstimator._fitted_attributes
    _own_params = KAVEstimator._own_params + ("class_weight",)
    _numeric_target = False
    _error_name = "log-loss"
    _variance_text = "1: the trees' weights have mean 1"
    _other_libraries_names = names_of_other_libraries(
        "KAVClassifier", "Newton iterations of the log-likelihood")
    _parameter_constraints: dict[str, list[Any]] = {
        **KAVEstimator._parameter_constraints,
        "class_weight": [dict, StrOptions({"balanced"}), None],
    }

    @named_parameters_only
    def __init__(
        self,
        *,
        epochs: int = 40,
        decay: Union[float, str] = 1.0,
        n_trees: int = 5,
        n_iter: int = 5,
        split_try: int = 10,
        colsample_bytree: float = 0.8,
        alpha: float = 0.0,
        alpha_per_sample: float = 1e-4,
        complexity_penalty: float = 0.0,
        min_split_loss: float = 0.0,
        min_interval_samples: int = 3,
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
        class_weight: Union[dict[Any, float], str, None] = None,
        **other: Any,
    ) -> None:
        self._init_parameters(locals(), other)

    # ---- training and prediction ------------------------------------------------------

    def fit(self, X: Any, y: Any, sample_weight: Any = None,
            **fit_params: Any) -> KAVClassifier:
        """Fit the models of the classes of y (n_samples,) to X (n_samples, n_features).

        X as `KAVRegressor.fit` takes it (NaN as a missing value with ``max_bins`` set). y
        holds class labels of any kind scikit-learn accepts (integers, strings, booleans),
        at least two classes; continuous values are refused ("Unknown label type"), as are
        NaN and infinite labels. ``sample_weight`` weighs the rows as in `KAVRegressor.fit`,
        times their class's weight (``class_weight``).
        """
        self._fit(X, y, sample_weight, fit_params)
        return self

    def decision_function(self, X: Any) -> FloatArray:
        """The raw scores of the rows of X: (n_rows,) log-odds of ``classes_[1]`` for two
        classes, (n_rows, `n_classes_`) for more."""
        return self._raw(self._checked_rows(X))

    def predict_log_proba(self, X: Any) -> FloatArray:
        """The log of every class's probability, (n_rows, `n_classes_`), in the order of
        ``classes_``; exact also where a probability rounds to 0."""
        return self._log_probabilities(self.decision_function(X))

    def predict_proba(self, X: Any) -> FloatArray:
        """Every class's probability, (n_rows, `n_classes_`), in the order of ``classes_``."""
        probabilities: FloatArray = np.exp(self.predict_log_proba(X))
        return probabilities

    def predict(self, X: Any) -> Any:
        """The most probable class of every row of X (the first in ``classes_`` on a tie)."""
        log_probability = self._log_probabilities(self.decision_function(X))
        return self.classes_[np.argmax(log_probability, axis=1)]

    @property
    def model_(self) -> KAV:
        """The model of a binary classifier: the log-odds of ``classes_[1]``."""
        check_is_fitted(self)
        if len(self.models_) != 1:
            raise AttributeError(
                f"model_ is the one model of a binary classifier; this one has "
                f"{self.n_classes_} classes and a model per class in models_")
        model: KAV = self.models_[0]
        return model

    # ---- interpretation ---------------------------------------------------------------

    def partial_dependence(
        self, X: Any, features: Union[Feature, Sequence[Feature]], values: Any, *,
        class_label: Any = None, response: Response = "raw",
    ) -> PartialDependence:
        """Partial dependence on `features`, averaged over the rows of X (see
        `KAVRegressor.partial_dependence` for X, `features` and `values`), of one class.

        ``response="raw"``: of the class's raw score, exactly and stage by stage, as
        `KAVRegressor.partial_dependence` gives the prediction's. ``response="probability"``:
        of the class's probability, the mean over the rows of X of the probability with the
        features set to each point; it is no sum of stages, so ``stage_parts`` has no columns
        and ``stage_constants`` is empty. ``class_label`` names the class (default: for two
        classes ``classes_[1]``; needed for more); the raw score of ``classes_[0]`` of a
        binary classifier is the negated log-odds.
        """
        output, sign = self._output_of(class_label)
        response = _checked_response(response)
        if response == "raw":
            dependence = self._partial_dependence(self.models_[output], X, features, values)
            return PartialDependence(sign * dependence.average, sign * dependence.stage_parts,
                                     [(sign * plus, sign * minus)
                                      for plus, minus in dependence.stage_constants])
        indices, rows, points = self._dependence_inputs(X, features, values)
        column = self._class_index(class_label)
        average = np.empty(len(points))
        changed = rows.copy()
        for t, point in enumerate(points):
            changed[:, indices] = point
            average[t] = np.mean(np.exp(self._log_probabilities(self._raw(changed))[:, column]))
        return PartialDependence(average, np.empty((len(points), 0)), [])

    def ice_curves(self, X: Any, feature: Feature, values: Any, *, class_label: Any = None,
                   response: Response = "raw") -> IceCurves:
        """Individual conditional expectation curves of `feature` for every row of X (see
        `KAVRegressor.ice_curves`) of one class's raw score (``response="raw"``, with its
        stage parts) or probability (``response="probability"``: ``stage_parts`` has no
        columns); ``class_label`` as for `partial_dependence`."""
        output, sign = self._output_of(class_label)
        response = _checked_response(response)
        if response == "raw":
            curves = self._ice_curves(self.models_[output], X, feature, values)
            return IceCurves(sign * curves.curves, sign * curves.stage_parts)
        raw = [self._ice_curves(model, X, feature, values).curves for model in self.models_]
        logits = _logits(raw[0] if len(raw) == 1 else np.stack(raw, axis=-1), len(raw) == 1)
        probability = np.exp(_log_probabilities(logits)[..., self._class_index(class_label)])
        return IceCurves(probability, np.empty(probability.shape + (0,)))

    def shap_values(self, X: Any, background: Any = None, *,
                    mode: Optional[Mode] = None) -> FloatArray:
        """The exact Shapley values of the raw scores of the rows of X (see
        `KAVRegressor.shap_values` for the background and mode), in log-odds, shaped as the
        ``shap`` package gives them: (n_rows, n_features) for two classes (the log-odds of
        ``classes_[1]``), (n_rows, n_features, `n_classes_`) for more. Row r adds up to
        ``decision_function(X)[r]`` minus the base value (``expected_value_`` with the default
        background)."""
        rows = self._checked_rows(X)
        return _by_class([explainer.values(rows)
                          for explainer in self._backgrounds(background, mode)])

    def shap_interaction_values(self, X: Any, background: Any = None, *,
                                mode: Optional[Mode] = None) -> FloatArray:
        """The exact Shapley interaction values of the raw scores (see
        `KAVRegressor.shap_interaction_values`): (n_rows, n_features, n_features) for two
        classes, with a last axis of `n_classes_` for more."""
        rows = self._checked_rows(X)
        return _by_class([explainer.values(rows, interactions=True)
                          for explainer in self._backgrounds(background, mode)])

    def explain(self, X: Any, background: Any = None, *,
                mode: Optional[Mode] = None) -> shap.Explanation:
        """`shap_values` with their base values and the rows as a ``shap.Explanation``, in
        log-odds: values (n_rows, n_features) and base values (n_rows,) for two classes,
        with a last axis of `n_classes_` for more (``explanation[..., k]`` is class k's).
        Needs the ``shap`` package."""
        import shap  # optional: only this method needs it

        rows = self._checked_rows(X)
        explainers = self._backgrounds(background, mode)
        names = getattr(self, "feature_names_in_", None)
        base = [np.full(len(rows), explainer.expected_value) for explainer in explainers]
        return shap.Explanation(
            values=_by_class([explainer.values(rows) for explainer in explainers]),
            base_values=_by_class(base), data=rows,
            feature_names=None if names is None else list(names),
            output_names=None if len(base) == 1 else [str(label) for label in self.classes_])

    # ---- what is the classifier's own -------------------------------------------------

    def _encoded_target(self, y: Any) -> FloatArray:
        check_classification_targets(y)
        classes, encoded = np.unique(y, return_inverse=True)
        if len(classes) < 2:
            raise ValueError(
                f"y has one class only ({classes[0]!r}): a classifier needs samples of at "
                "least 2 classes")
        self.classes_ = classes
        self.n_classes_ = len(classes)
        return encoded.astype(np.float64)

    def _loss_params(self) -> dict[str, Any]:
        return {"loss": "log_loss", "n_classes": self.n_classes_}

    def _fit_weights(self, sample_weight: Optional[FloatArray],
                     y: FloatArray) -> Optional[FloatArray]:
        if self.class_weight is None:
            return sample_weight
        labels = self.classes_[y.astype(np.intp)]
        per_class = compute_class_weight(self.class_weight, classes=self.classes_, y=labels)
        weights: FloatArray = per_class[y.astype(np.intp)]
        return weights if sample_weight is None else weights * sample_weight

    def _validation_split(self, y: FloatArray, validation_size: int
                          ) -> tuple[npt.NDArray[np.intp], npt.NDArray[np.intp]]:
        """Rows held out drawn stratified by class, with seed."""
        seed = int(np.random.default_rng(int(self.seed)).integers(2**32))
        split = StratifiedShuffleSplit(n_splits=1, test_size=validation_size, random_state=seed)
        fit_rows, validation_rows = next(split.split(np.zeros((len(y), 1)), y))
        return np.sort(fit_rows), np.sort(validation_rows)

    def _target_exponent(self, y: FloatArray, sample_weight: Optional[FloatArray]) -> int:
        return 0  # class indices are not scaled

    def _target_variance(self, y: FloatArray, sample_weight: Optional[FloatArray]) -> float:
        return 1.0  # the trees' weights have mean 1: the penalty follows the rows alone

    def _score(self, prediction: FloatArray, y: FloatArray,
               sample_weight: Optional[FloatArray]) -> float:
        """The negative mean log-loss (weighted by sample_weight when given) of the raw scores
        `prediction`."""
        log_probability = self._log_probabilities(prediction)
        own = log_probability[np.arange(len(y)), y.astype(np.intp)]
        return float(np.average(own, weights=sample_weight))

    def _keep_training_result(self, err: float, residuals: FloatArray, y_hat: FloatArray,
                              exponent: int) -> None:
        """The classifier keeps no training result: its scores say what there is to say."""

    def _keep_models(self, models: list[KAV], training_rows: list[TrainingRows]) -> None:
        self.models_ = models
        self.feature_importances_ = np.mean([rows.importance for rows in training_rows], axis=0)
        backgrounds = [rows.background for rows in training_rows]
        self.marginal_factor_means_ = np.stack([background.data for background in backgrounds])
        expected = [background.expected_value for background in backgrounds]
        self.expected_value_ = expected[0] if len(expected) == 1 else np.array(expected)

    def _empty_model_warning(self, epochs_trained: int, tol: float) -> str:
        return (f"early stopping kept the model before the first epoch, which gives every class "
                f"the same probability: none of the {epochs_trained} epochs trained improved "
                f"the validation score by more than tol={tol!r}. Lower tol, raise "
                "n_iter_no_change, or fit with early_stopping=False.")

    # ---- helpers ----------------------------------------------------------------------

    def _class_index(self, class_label: Any) -> int:
        """The position of a class in ``classes_``; for two classes None is classes_[1]."""
        check_is_fitted(self)
        if class_label is None:
            if self.n_classes_ == 2:
                return 1
            raise ValueError(f"class_label is needed for a classifier of {self.n_classes_} "
                             f"classes: one of {self.classes_.tolist()}")
        matches = np.flatnonzero(self.classes_ == class_label)
        if matches.size == 0:
            raise ValueError(f"class_label {class_label!r} is not a class of this classifier: "
                             f"its classes are {self.classes_.tolist()}")
        return int(matches[0])

    def _output_of(self, class_label: Any) -> tuple[int, float]:
        """(raw score, sign) of a class: a binary classifier's class 0 is its one score
        negated."""
        index = self._class_index(class_label)
        if self.n_classes_ == 2:
            return 0, 1.0 if index == 1 else -1.0
        return index, 1.0

    def _log_probabilities(self, raw: FloatArray) -> FloatArray:
        """Every class's log-probability, (n_rows, n_classes_), from the raw scores."""
        return _log_probabilities(_logits(raw, self.n_classes_ == 2))

    def _raw(self, rows: FloatArray) -> FloatArray:
        """The raw scores of checked rows, as `decision_function` gives them."""
        scores = [model_prediction(model, rows) for model in self.models_]
        raw: FloatArray = scores[0] if len(scores) == 1 else np.column_stack(scores)
        return raw

    def _backgrounds(self, background: Any, mode: Optional[Mode]) -> list[Background]:
        """Per raw score, the background of its Shapley values (see `_background_of`)."""
        check_is_fitted(self)
        return [self._background_of(k, background, mode) for k in range(len(self.models_))]

    def _background_of(self, output: int, background: Any, mode: Optional[Mode]) -> Background:
        """The background of raw score `output`'s Shapley values: these rows, or the marginals
        of the rows fitted on (kept by `fit`)."""
        model = self.models_[output]
        expected = float(np.atleast_1d(self.expected_value_)[output])
        default = Background(model_to_bytes(model), "marginal",
                             self.marginal_factor_means_[output], expected)
        return self._shapley_background(model, default, background, mode)

    # What kav.plot reads of a classifier: the model and the Shapley background of one class.

    def _plotted_output(self, class_label: Any) -> int:
        output, sign = self._output_of(class_label)
        if sign < 0:
            raise ValueError(
                f"a binary classifier's one model is the log-odds of classes_[1] = "
                f"{self.classes_[1]!r}: its plots show that class (class_label None or "
                f"{self.classes_[1]!r})")
        return output

    def _class_model(self, class_label: Any) -> KAV:
        """The model of a class's raw score, as kav.plot draws it."""
        check_is_fitted(self)
        model: KAV = self.models_[self._plotted_output(class_label)]
        return model

    def _class_background(self, class_label: Any, background: Any,
                          mode: Optional[Mode]) -> Background:
        """The Shapley background of a class's raw score, as kav.plot uses it."""
        check_is_fitted(self)
        return self._background_of(self._plotted_output(class_label), background, mode)


def _checked_response(response: Any) -> Response:
    if response not in RESPONSES:
        raise ValueError(f"response must be one of {', '.join(map(repr, RESPONSES))}, "
                         f"got {response!r}")
    checked: Response = response
    return checked


def _logits(raw: FloatArray, binary: bool) -> FloatArray:
    """Raw scores as logits with a last axis of one per class: a binary classifier's log-odds
    F (any shape) as the pairs (0, F)."""
    if not binary:
        return raw
    logits: FloatArray = np.stack([np.zeros_like(raw), raw], axis=-1)
    return logits


def _log_probabilities(logits: FloatArray) -> FloatArray:
    """The log of every class's probability: the log-softmax of the logits' last axis."""
    top = np.max(logits, axis=-1, keepdims=True)
    shifted = logits - top
    result: FloatArray = shifted - np.log(np.sum(np.exp(shifted), axis=-1, keepdims=True))
    return result


def _by_class(values: list[FloatArray]) -> FloatArray:
    """One raw score's values as they are, several stacked on a last axis (shap's layout)."""
    stacked: FloatArray = values[0] if len(values) == 1 else np.stack(values, axis=-1)
    return stacked
