"""A fitted Pipeline ending with a kav estimator, interpreted as that estimator: rows go through
the earlier steps, features are named as those steps name their output."""
import numpy as np
import pytest

pd = pytest.importorskip("pandas")
from sklearn.compose import make_column_transformer  # noqa: E402
from sklearn.pipeline import make_pipeline  # noqa: E402
from sklearn.preprocessing import OrdinalEncoder, StandardScaler  # noqa: E402

from kav import KAVRegressor, inspection  # noqa: E402

SMALL = dict(epochs=3, n_trees=2, n_iter=8, verbosity=0)


@pytest.fixture(scope="module")
def frame_and_target():
    rng = np.random.default_rng(5)
    n = 400
    frame = pd.DataFrame({
        "cut": rng.choice(["Fair", "Good", "Ideal"], size=n),
        "carat": rng.uniform(0.2, 3.0, size=n),
        "depth": rng.normal(60, 2, size=n),
    })
    y = 3 * frame["carat"] + (frame["cut"] == "Ideal") + 0.1 * rng.normal(size=n)
    return frame, y.to_numpy()


@pytest.fixture(scope="module")
def pipe(frame_and_target):
    encode = make_column_transformer((OrdinalEncoder(), ["cut"]), remainder="passthrough")
    return make_pipeline(encode, KAVRegressor(**SMALL)).fit(*frame_and_target)


def test_the_interpretation_of_a_pipeline_is_its_estimators_on_the_transformed_rows(
        pipe, frame_and_target):
    frame, _ = frame_and_target
    estimator, rows = pipe[-1], pipe[:-1].transform(frame)
    background = frame.iloc[:30]
    # The columns after the encoder: cut, carat, depth ("remainder__carat" is "carat").
    cases = [
        (inspection.partial_dependence(pipe, frame, "carat", [0.5, 2.0]).average,
         estimator.partial_dependence(rows, 1, [0.5, 2.0]).average),
        (inspection.partial_dependence(pipe, frame, ["cut", "depth"], [[0, 58], [2, 62]]).average,
         estimator.partial_dependence(rows, [0, 2], [[0, 58], [2, 62]]).average),
        (inspection.ice_curves(pipe, frame.iloc[:5], "depth", [55, 65]).curves,
         estimator.ice_curves(rows[:5], 2, [55, 65]).curves),
        (inspection.shap_values(pipe, frame.iloc[:5]), estimator.shap_values(rows[:5])),
        (inspection.shap_values(pipe, frame.iloc[:5], background),
         estimator.shap_values(rows[:5], rows[:30])),
        (inspection.shap_interaction_values(pipe, frame.iloc[:3], background, mode="marginal"),
         estimator.shap_interaction_values(rows[:3], rows[:30], mode="marginal")),
    ]
    for ours, expected in cases:
        np.testing.assert_array_equal(ours, expected)
    # A plain estimator is its own interpretation.
    np.testing.assert_array_equal(inspection.shap_values(estimator, rows[:5]),
                                  estimator.shap_values(rows[:5]))


def test_an_explanation_names_the_pipelines_columns(pipe, frame_and_target):
    pytest.importorskip("shap")
    frame, _ = frame_and_target
    explanation = inspection.explain(pipe, frame.iloc[:4])
    assert explanation.feature_names == ["cut", "carat", "depth"]
    np.testing.assert_array_equal(explanation.values,
                                  pipe[-1].shap_values(pipe[:-1].transform(frame.iloc[:4])))


def test_names_keep_their_prefix_where_they_would_collide(frame_and_target):
    frame, y = frame_and_target
    twice = make_column_transformer(("passthrough", ["carat"]), (StandardScaler(), ["carat"]))
    pipe = make_pipeline(twice, KAVRegressor(**SMALL)).fit(frame, y)
    values = inspection.partial_dependence(pipe, frame, "standardscaler__carat", [0.0]).average
    np.testing.assert_array_equal(
        values, pipe[-1].partial_dependence(pipe[:-1].transform(frame), 1, [0.0]).average)
    with pytest.raises(ValueError, match=r"unknown feature name 'carat'.*'passthrough__carat'"):
        inspection.partial_dependence(pipe, frame, "carat", [0.0])


def test_what_is_not_a_kav_pipeline_is_refused(frame_and_target):
    frame, y = frame_and_target
    scaler_only = make_pipeline(StandardScaler()).fit(frame[["carat"]])
    with pytest.raises(TypeError, match="fitted Pipeline whose last step is one, got Pipeline "
                                        "ending with StandardScaler"):
        inspection.shap_values(scaler_only, frame[["carat"]])
    with pytest.raises(TypeError, match="got list"):
        inspection.ice_curves([1, 2], frame, 0, [1.0])


def test_plots_take_the_pipeline(pipe, frame_and_target):
    pytest.importorskip("matplotlib")
    import matplotlib.pyplot as plt

    from kav import plot

    frame, y = frame_and_target
    rows = pipe[:-1].transform(frame)
    ours = plot.partial_dependence(pipe, frame, "carat")
    theirs = plot.partial_dependence(pipe[-1], rows, 1)
    assert ours.get_xlabel() == "carat" and theirs.get_xlabel() == "x1"
    np.testing.assert_array_equal(ours.get_lines()[0].get_ydata(),
                                  theirs.get_lines()[0].get_ydata())
    waterfall = plot.contributions(pipe, frame.iloc[0])  # a row as a pandas Series
    assert any(label.get_text().startswith("carat = ") for label in waterfall.get_yticklabels())
    labels = [label.get_text() for label in
              plot.feature_importance(pipe, frame).get_yticklabels()]
    assert labels == ["cut", "carat", "depth"]
    for draw in (lambda: plot.contributions_summary(pipe, frame.iloc[:40], background=frame),
                 lambda: plot.shape(pipe, "depth"),
                 lambda: plot.training_curve(pipe, frame, y)):
        draw()
    np.testing.assert_allclose(plot.training_history(pipe, frame, y).errors[-1],
                               pipe[-1].fit_result_.err, rtol=1e-9)
    plt.close("all")
