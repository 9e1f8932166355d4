"""KAVClassifier: log-loss fits of two classes and more, their probabilities, labels, raw scores,
interpretation, and the errors a user meets."""

import pickle

import numpy as np
import pytest

pytest.importorskip("sklearn")

from sklearn.metrics import log_loss  # noqa: E402
from sklearn.utils.estimator_checks import parametrize_with_checks  # noqa: E402

from kav import KAV, KAVClassifier  # noqa: E402
from kav._model_bytes import model_to_bytes  # noqa: E402
from kav._training import TrainingRun  # noqa: E402

SMALL = dict(epochs=3, n_trees=2, n_iter=6)


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


def logistic_data(n, seed=0):
    """Rows whose class 1 has the known probability sigmoid(logit(x))."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1, 1, size=(n, 3))
    logit = 2.5 * np.sin(2 * x[:, 0]) + 2 * x[:, 1] * (x[:, 2] > 0) - 0.5
    p = 1 / (1 + np.exp(-logit))
    return x, (rng.uniform(size=n) < p).astype(int), p


def three_classes(n, seed=1):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1, 1, size=(n, 4))
    logits = np.column_stack([2 * x[:, 0], 2 * x[:, 1] - x[:, 0], np.zeros(n)])
    p = np.exp(logits) / np.exp(logits).sum(axis=1, keepdims=True)
    y = np.array([rng.choice(3, p=row) for row in p])
    return x, y


@pytest.fixture(scope="module")
def binary():
    x, y, _ = logistic_data(600)
    return x, y


@pytest.fixture(scope="module")
def multiclass():
    return three_classes(600)


# ---- scikit-learn conformance -----------------------------------------------------------------

_NOT_REPEATED_ROWS = (
    "min_interval_samples counts rows, the random split strategy draws rows and the penalties "
    "follow the number of rows: a row of weight 2 is not two rows there")
_ROW_COUNTING = {name: _NOT_REPEATED_ROWS for name in (
    "check_sample_weight_equivalence", "check_sample_weight_equivalence_on_dense_data")}


@parametrize_with_checks([KAVClassifier(epochs=2, n_trees=2, n_iter=3)],
                         expected_failed_checks=lambda estimator: _ROW_COUNTING)
def test_scikit_learn_conformance(estimator, check):
    check(estimator)


# ---- probabilities ----------------------------------------------------------------------------

def test_probabilities_of_a_known_logistic_model_are_calibrated():
    x, y, p = logistic_data(12_000, seed=3)
    x_test, y_test, p_test = logistic_data(20_000, seed=4)
    classifier = KAVClassifier().fit(x, y)
    fitted = log_loss(y_test, classifier.predict_proba(x_test))
    truth = log_loss(y_test, np.column_stack([1 - p_test, p_test]))
    assert fitted < 1.04 * truth, (fitted, truth)
    # Rows binned by their fitted probability hold that share of class 1.
    predicted = classifier.predict_proba(x_test)[:, 1]
    for low in np.arange(0, 1, 0.2):
        rows = (predicted >= low) & (predicted < low + 0.2)
        assert abs(y_test[rows].mean() - predicted[rows].mean()) < 0.03


def test_binary_raw_score_is_the_models_prediction_and_the_log_odds(binary):
    x, y = binary
    classifier = KAVClassifier(**SMALL).fit(x, y)
    raw = classifier.decision_function(x)
    assert raw.shape == (len(x),)
    assert len(classifier.models_) == 1 and classifier.model_ is classifier.models_[0]
    np.testing.assert_array_equal(bits(raw), bits(classifier.model_.predict(x)))
    probability = classifier.predict_proba(x)
    np.testing.assert_allclose(probability[:, 1], 1 / (1 + np.exp(-raw)), rtol=1e-12)
    np.testing.assert_allclose(probability.sum(axis=1), 1.0, rtol=1e-12)
    np.testing.assert_allclose(classifier.predict_log_proba(x), np.log(probability), rtol=1e-9)
    assert np.array_equal(classifier.predict(x), np.where(raw > 0, 1, 0))


def test_multiclass_raw_scores_are_one_model_per_class(multiclass):
    x, y = multiclass
    classifier = KAVClassifier(**SMALL).fit(x, y)
    raw = classifier.decision_function(x)
    assert raw.shape == (len(x), 3) and len(classifier.models_) == 3
    for k, model in enumerate(classifier.models_):
        np.testing.assert_array_equal(bits(raw[:, k]), bits(model.predict(x)))
    expected = np.exp(raw - raw.max(axis=1, keepdims=True))
    np.testing.assert_allclose(classifier.predict_proba(x),
                               expected / expected.sum(axis=1, keepdims=True), rtol=1e-12)
    with pytest.raises(AttributeError, match="model_ is the one model of a binary classifier"):
        classifier.model_
    # A model of one class is an ordinary KAV model: it saves and loads bit for bit.
    loaded = KAV.load(_saved(classifier.models_[2]))
    np.testing.assert_array_equal(bits(loaded.predict(x)), bits(raw[:, 2]))


def _saved(model, folder=None):
    import tempfile

    path = tempfile.mktemp(suffix=".kav", dir=folder)
    model.save(path)
    return path


def test_the_loss_falls_and_the_training_run_reports_it(multiclass):
    x, y = multiclass
    run = TrainingRun(x, y.astype(float), 4, n_trees=2, n_iter=6, verbosity=0, max_bins=64,
                      loss="log_loss", n_classes=3)
    errors = [run.training_error]
    run.run(after_epoch=lambda r: errors.append(r.training_error) and False)
    assert errors[0] == pytest.approx(np.log(3))
    assert all(later < earlier for earlier, later in zip(errors, errors[1:]))
    err, residuals, y_hat = run.training_result()
    assert residuals.shape == y_hat.shape == (len(y), 3)
    np.testing.assert_allclose(y_hat.sum(axis=1), 1.0)
    np.testing.assert_allclose(residuals, np.eye(3)[y] - y_hat)
    assert err == pytest.approx(log_loss(y, y_hat))
    assert run.n_outputs == 3 and run.predict(x).shape == (len(y), 3)
    assert len(run.output_models()) == 3


@pytest.mark.parametrize("y, message", [
    ([0, 1, 2, 1], "y must hold class indices 0 .. 1 for loss='log_loss': it is 2 in row 2"),
    ([0, 0.5, 1, 1], "it is 0.5 in row 1"),
    ([0, -1, 1, 1], "it is -1 in row 1"),
])
def test_a_log_loss_run_refuses_what_is_no_class_index(y, message):
    x = np.linspace(0, 1, 8).reshape(4, 2)
    with pytest.raises(ValueError, match=message):
        TrainingRun(x, np.array(y, dtype=float), 2, loss="log_loss", max_bins=8)
    with pytest.raises(ValueError, match="n_classes must be at least 2"):
        TrainingRun(x, np.zeros(4), 2, loss="log_loss", n_classes=1)
    with pytest.raises(ValueError, match="loss must be 'squared_error' or 'log_loss'"):
        TrainingRun(x, np.zeros(4), 2, loss="hinge")


# ---- labels -----------------------------------------------------------------------------------

@pytest.mark.parametrize("labels", [
    np.array(["no", "yes"]), np.array([False, True]), np.array([-3, 7]),
    np.array(["cat", "ant", "bee"]), np.array([3.0, 1.0, 2.0]),
])
def test_any_labels_are_classes_in_sorted_order(labels):
    x, codes = (three_classes(300) if len(labels) == 3 else logistic_data(300)[:2])
    y = labels[codes]
    classifier = KAVClassifier(**SMALL).fit(x, y)
    order = np.sort(labels)
    np.testing.assert_array_equal(classifier.classes_, order)
    assert classifier.n_classes_ == len(labels)
    assert set(classifier.predict(x)) <= set(labels)
    # The probabilities follow classes_, whatever the labels are: the same fit on the labels'
    # ranks gives the same numbers.
    ranks = np.searchsorted(order, y)
    by_rank = KAVClassifier(**SMALL).fit(x, ranks)
    np.testing.assert_array_equal(bits(classifier.predict_proba(x)),
                                  bits(by_rank.predict_proba(x)))
    assert np.array_equal(classifier.predict(x), order[by_rank.predict(x)])


@pytest.mark.parametrize("y, error, message", [
    (np.ones(40), ValueError, "one class only"),
    (np.linspace(0, 1, 40), ValueError, "Unknown label type"),
    (np.r_[np.zeros(20), np.ones(19), np.nan], ValueError, "NaN"),
    (np.r_[np.zeros(20), np.ones(19), np.inf], ValueError, "infinity"),
])
def test_targets_that_are_no_classes_are_refused(y, error, message):
    x = np.random.default_rng(0).uniform(size=(40, 2))
    with pytest.raises(error, match=message):
        KAVClassifier(**SMALL).fit(x, y)


def test_class_label_and_response_are_checked(multiclass):
    x, y = multiclass
    classifier = KAVClassifier(**SMALL).fit(x, np.array(["a", "b", "c"])[y])
    with pytest.raises(ValueError, match=r"class_label 'd' is not a class of this classifier: "
                                         r"its classes are \['a', 'b', 'c'\]"):
        classifier.ice_curves(x[:3], 0, [0.0], class_label="d")
    with pytest.raises(ValueError, match="class_label is needed for a classifier of 3 classes"):
        classifier.partial_dependence(x, 0, [0.0])
    with pytest.raises(ValueError, match="response must be one of 'raw', 'probability'"):
        classifier.partial_dependence(x, 0, [0.0], class_label="a", response="odds")


# ---- sample and class weights -----------------------------------------------------------------

def test_class_weight_weighs_the_rows_of_each_class(multiclass):
    x, y = multiclass
    counts = np.bincount(y)
    balanced = len(y) / (3 * counts)
    weighted = KAVClassifier(**SMALL, class_weight="balanced").fit(x, y)
    by_rows = KAVClassifier(**SMALL).fit(x, y, sample_weight=balanced[y])
    np.testing.assert_array_equal(bits(weighted.predict_proba(x)), bits(by_rows.predict_proba(x)))
    # A dict by label, times the rows' own weights.
    own = np.random.default_rng(2).uniform(0.5, 2, size=len(y))
    labels = np.array(["x", "y", "z"])[y]
    weighted = KAVClassifier(**SMALL, class_weight={"x": 1.0, "y": 3.0, "z": 0.5}).fit(
        x, labels, sample_weight=own)
    by_rows = KAVClassifier(**SMALL).fit(x, labels, sample_weight=own * np.r_[1.0, 3.0, 0.5][y])
    np.testing.assert_array_equal(bits(weighted.predict_proba(x)), bits(by_rows.predict_proba(x)))
    with pytest.raises(ValueError, match="class_weight"):
        KAVClassifier(**SMALL, class_weight={"w": 2.0}).fit(x, labels)


def test_equal_weights_fit_the_unweighted_model(binary):
    x, y = binary
    plain = KAVClassifier(**SMALL).fit(x, y)
    weighted = KAVClassifier(**SMALL).fit(x, y, sample_weight=np.full(len(y), 3.0))
    assert model_to_bytes(plain.model_) == model_to_bytes(weighted.model_)


# ---- early stopping ---------------------------------------------------------------------------

def test_early_stopping_holds_out_rows_of_every_class_and_scores_their_log_loss(multiclass):
    x, y = multiclass
    y = np.where(np.arange(len(y)) < 20, 3, y)  # a rare fourth class of 20 rows
    classifier = KAVClassifier(epochs=15, n_trees=2, n_iter=6, early_stopping=True,
                               validation_fraction=0.25, n_iter_no_change=3).fit(x, y)
    fit_rows, held_out = classifier._validation_split(y.astype(float), 150)
    assert len(held_out) == 150 and np.bincount(y[held_out])[3] == 5  # a quarter of each class
    scores = classifier.validation_score_
    assert len(scores) == len(classifier.train_score_) > classifier.n_epochs_
    assert scores[0] == pytest.approx(-np.log(4))  # every class alike before the first epoch
    assert scores[classifier.n_epochs_] == scores.max()
    kept = KAVClassifier(epochs=classifier.n_epochs_, n_trees=2, n_iter=6,
                         early_stopping=False).fit(x[fit_rows], y[fit_rows])
    np.testing.assert_array_equal(bits(kept.predict_proba(x)), bits(classifier.predict_proba(x)))
    assert scores[classifier.n_epochs_] == pytest.approx(
        -log_loss(y[held_out], kept.predict_proba(x[held_out])), rel=1e-12)


def test_verbosity_1_writes_the_log_loss(binary, capsys):
    x, y = binary
    KAVClassifier(**SMALL, verbosity=1, early_stopping=True).fit(x, y)
    lines = capsys.readouterr().out.splitlines()
    assert lines[0].startswith("[kav::estimator] [INFO] 1 of 3 epochs done: training log-loss ")
    assert ", validation log-loss " in lines[0]


# ---- the same model everywhere ----------------------------------------------------------------

def test_the_model_is_the_same_for_any_thread_count(multiclass):
    from threadpoolctl import threadpool_limits

    x, y = multiclass
    models = []
    for threads in (1, 2):
        with threadpool_limits(threads):
            classifier = KAVClassifier(**SMALL, class_weight="balanced").fit(x, y)
        models.append([model_to_bytes(model) for model in classifier.models_])
    assert models[0] == models[1]


@pytest.mark.parametrize("make", [lambda: three_classes(300), lambda: logistic_data(300)[:2]],
                         ids=["three classes", "two classes"])
def test_pickles_and_copies_predict_alike(make):
    import copy

    x, y = make()
    classifier = KAVClassifier(**SMALL).fit(x, y)
    for twin in (pickle.loads(pickle.dumps(classifier)), copy.deepcopy(classifier)):
        np.testing.assert_array_equal(bits(twin.predict_proba(x)),
                                      bits(classifier.predict_proba(x)))
        np.testing.assert_array_equal(twin.classes_, classifier.classes_)
        np.testing.assert_array_equal(twin.shap_values(x[:5]), classifier.shap_values(x[:5]))


# ---- interpretation ---------------------------------------------------------------------------

def test_shapley_values_add_up_to_the_raw_scores_shaped_as_shap_does(binary, multiclass):
    for (x, y), shape in ((binary, (10, 3)), (multiclass, (10, 4, 3))):
        classifier = KAVClassifier(**SMALL).fit(x, y)
        values = classifier.shap_values(x[:10])
        assert values.shape == shape
        raw = classifier.decision_function(x[:10])
        np.testing.assert_allclose(values.sum(axis=1) + classifier.expected_value_, raw,
                                   rtol=1e-9, atol=1e-9)
        joint = classifier.shap_values(x[:10], x[:30])
        assert joint.shape == shape
        interactions = classifier.shap_interaction_values(x[:4])
        np.testing.assert_allclose(interactions.sum(axis=2), values[:4], rtol=1e-9, atol=1e-12)


def test_explanation_in_log_odds_per_class(multiclass):
    pytest.importorskip("shap")
    x, y = multiclass
    classifier = KAVClassifier(**SMALL).fit(x, np.array(["a", "b", "c"])[y])
    explanation = classifier.explain(x[:6])
    assert explanation.values.shape == (6, 4, 3) and explanation.base_values.shape == (6, 3)
    np.testing.assert_allclose(explanation.values.sum(axis=1) + explanation.base_values,
                               classifier.decision_function(x[:6]), rtol=1e-9, atol=1e-9)
    assert list(explanation.output_names) == ["a", "b", "c"]


def test_partial_dependence_and_ice_of_raw_scores_and_probabilities(binary, multiclass):
    values = np.array([-0.5, 0.0, 0.7])
    for (x, y), label, column in ((binary, 1, 1), (binary, 0, 0), (multiclass, 2, 2)):
        classifier = KAVClassifier(**SMALL).fit(x, y)
        rows = x[:40]
        changed = [np.where(np.arange(x.shape[1]) == 1, v, rows) for v in values]
        raw = [classifier.decision_function(rows_v) for rows_v in changed]
        raw = [r if r.ndim == 1 else r[:, column] for r in raw]
        sign = -1.0 if classifier.n_classes_ == 2 and label == 0 else 1.0
        probability = [classifier.predict_proba(rows_v)[:, column] for rows_v in changed]

        ice = classifier.ice_curves(rows, 1, values, class_label=label)
        np.testing.assert_allclose(ice.curves, sign * np.column_stack(raw), rtol=1e-9,
                                   atol=1e-12)
        ice = classifier.ice_curves(rows, 1, values, class_label=label, response="probability")
        np.testing.assert_allclose(ice.curves, np.column_stack(probability), rtol=1e-9)
        assert ice.stage_parts.shape == (40, 3, 0)

        dependence = classifier.partial_dependence(rows, 1, values, class_label=label)
        np.testing.assert_allclose(dependence.average, sign * np.mean(raw, axis=1), rtol=1e-9,
                                   atol=1e-12)
        dependence = classifier.partial_dependence(rows, [1], values, class_label=label,
                                                   response="probability")
        np.testing.assert_allclose(dependence.average, np.mean(probability, axis=1), rtol=1e-12)


def test_feature_importances_average_the_raw_scores(multiclass):
    x, y = multiclass
    classifier = KAVClassifier(**SMALL).fit(x, y)
    assert classifier.feature_importances_.shape == (4,)
    assert classifier.feature_importances_.sum() == pytest.approx(1.0)
    # The last feature takes no part in the classes' logits.
    assert classifier.feature_importances_[3] < classifier.feature_importances_[0]


# ---- the run database -------------------------------------------------------------------------

def test_the_run_database_records_the_loss_and_the_class_of_every_stage(multiclass, tmp_path):
    import sqlite3

    from kav.report import build_report

    x, y = multiclass
    path = str(tmp_path / "runs.db")
    KAVClassifier(epochs=2, n_trees=2, n_iter=4, visualdb=path, early_stopping=False).fit(x, y)
    with sqlite3.connect(path) as db:
        def query(sql):
            return db.execute(sql).fetchall()

        assert query("SELECT loss, n_classes FROM runs") == [("log_loss", 3)]
        assert query("SELECT epoch, class FROM combined_grids ORDER BY epoch, class") == [
            (e, k) for e in range(2) for k in range(3)]
        # After epoch 1 every class re-weights its two stages.
        assert query("SELECT class, COUNT(*) FROM epoch_scalings WHERE optimization_epoch = 1 "
                     "GROUP BY class") == [(0, 2), (1, 2), (2, 2)]
        assert query("SELECT class, COUNT(*) FROM training_errors WHERE tree_id IS NULL "
                     "GROUP BY class") == [(0, 2), (1, 2), (2, 2)]
        # The trees of an epoch are numbered among its six: class k's are 2k and 2k + 1.
        assert query("SELECT DISTINCT class, tree_id FROM combination_candidates "
                     "ORDER BY tree_id") == [(t // 2, t) for t in range(6)]
        assert query("SELECT MAX(tree_id) FROM events") == [(5,)]
    page = build_report(path)
    assert "log-loss of 3 classes: a raw score per class" in page
    assert all(f"The raw score of class {k}" in page for k in range(3))
    assert "stage 1, class 2" in page


# ---- plots ------------------------------------------------------------------------------------

def _drawn(ax):
    """What an Axes shows: its lines' values and its patches' extents."""
    return ([np.asarray(line.get_ydata(), dtype=float).tolist() for line in ax.get_lines()],
            [patch.get_extents().bounds for patch in ax.patches])


def test_plots_draw_the_raw_score_of_a_class(multiclass):
    pytest.importorskip("matplotlib")
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    from kav import plot

    x, y = multiclass
    classifier = KAVClassifier(**SMALL).fit(x, np.array(["a", "b", "c"])[y])
    model = classifier.models_[1]
    # The class's plot is its model's plot.
    for draw in (lambda obj, **k: plot.partial_dependence(obj, x, 0, **k),
                 lambda obj, **k: plot.feature_importance(obj, x, **k),
                 lambda obj, **k: plot.shape(obj, 0, **k)):
        ours, theirs = draw(classifier, class_label="b"), draw(model)
        assert _drawn(ours) == _drawn(theirs) and _drawn(ours) != ([], [])
    ax = plot.contributions(classifier, x[0], class_label="c")
    expected = classifier.shap_values(x[:1])[0, :, 2]
    assert len(ax.patches) == 4 and np.isclose(
        sum(patch.get_width() for patch in ax.patches), expected.sum())
    plot.contributions_summary(classifier, x[:20], class_label="a")
    with pytest.raises(ValueError, match="class_label is needed for a classifier of 3 classes"):
        plot.partial_dependence(classifier, x, 0)
    with pytest.raises(TypeError, match="replays the least-squares re-weighting of a regression"):
        plot.training_curve(classifier, x, y)
    binary = KAVClassifier(**SMALL).fit(x, y == 2)
    plot.shape(binary, 1)
    with pytest.raises(ValueError, match="its plots show that class"):
        plot.shape(binary, 1, class_label=False)
    with pytest.raises(ValueError, match="class_label is for a KAVClassifier"):
        plot.shape(model, 1, class_label="b")
    plt.close("all")
