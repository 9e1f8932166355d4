"""Categorical features: columns fitted as categories, the categories learnt in fit and every
later frame read by them, the model file that keeps the stages' category orders, and the
interpretation over categories."""

import pickle
import warnings

import numpy as np
import pytest

pd = pytest.importorskip("pandas")
pytest.importorskip("sklearn")

from threadpoolctl import threadpool_limits  # noqa: E402

from kav import KAV, KAVClassifier, KAVRegressor  # noqa: E402
from kav._model_bytes import model_to_bytes  # noqa: E402
from kav._training import TrainingRun  # noqa: E402

SMALL = dict(epochs=3, n_trees=3, n_iter=6, verbosity=0, early_stopping=False)
LABELS = np.array([f"city {k:02d}" for k in range(30)])


def city_data(n=1500, seed=0):
    """30 cities whose effect on y has nothing to do with the order of their names, and one
    numeric feature."""
    effect = np.random.default_rng(99).permutation(np.linspace(-3, 3, len(LABELS)))
    rng = np.random.default_rng(seed)
    city = rng.integers(0, len(LABELS), n)
    x = rng.uniform(size=n)
    frame = pd.DataFrame({"city": pd.Categorical(LABELS[city]), "x": x})
    return frame, effect[city] + np.sin(4 * x) + rng.normal(0, 0.3, n)


def rmse(estimator, frame, y):
    return float(np.sqrt(np.mean((estimator.predict(frame) - y) ** 2)))


def test_categories_are_cut_in_an_order_that_groups_alike_ones():
    # On a small split budget the ordinal codes (sorted names) need a cut between every pair
    # of cities of unlike effect; categories are cut where their effects part.
    frame, y = city_data()
    test, y_test = city_data(seed=1)
    native = KAVRegressor(**SMALL).fit(frame, y)
    codes = frame.assign(city=frame["city"].cat.codes.astype(float))
    ordinal = KAVRegressor(**SMALL).fit(codes, y)
    assert native.is_categorical_.tolist() == [True, False]
    assert native.categories_[0].tolist() == LABELS.tolist() and native.categories_[1] is None
    assert rmse(native, test, y_test) < 0.8 * rmse(ordinal, test.assign(
        city=test["city"].cat.codes.astype(float)), y_test)
    # Every stage orders the categories anew; the model file keeps them (version 3).
    assert model_to_bytes(native.model_)[:12] == b"KAVMODEL\x03\x00\x00\x00"


def test_later_frames_are_read_by_the_categories_of_fit():
    frame, y = city_data()
    estimator = KAVRegressor(**SMALL).fit(frame, y)
    expected = estimator.predict(frame)
    # Another category list, other codes: the same values predict the same.
    reordered = frame.assign(city=frame["city"].cat.reorder_categories(LABELS[::-1]))
    as_text = frame.assign(city=frame["city"].astype(str))
    np.testing.assert_array_equal(estimator.predict(reordered), expected)
    np.testing.assert_array_equal(estimator.predict(as_text), expected)
    # A category unseen in fit goes where a missing value goes.
    unseen = frame.assign(city=pd.Categorical(["Atlantis"] * len(frame)))
    missing = frame.assign(city=pd.Categorical([None] * len(frame), categories=["Atlantis"]))
    np.testing.assert_array_equal(estimator.predict(unseen), estimator.predict(missing))
    # Its model takes NaN in the numeric column too: it has missing-value intervals.
    assert np.isfinite(estimator.predict(frame.assign(x=np.nan))).all()


def test_every_way_of_naming_the_columns_fits_the_same_model():
    frame, y = city_data(n=600)
    reference = model_to_bytes(KAVRegressor(**SMALL).fit(frame, y).model_)
    text = frame.assign(city=frame["city"].astype(str))
    for X, categorical in [(text, ["city"]), (text, [0]), (text, [True, False]),
                           (text.to_numpy(dtype=object), [0])]:
        fitted = KAVRegressor(**SMALL, categorical_features=categorical).fit(X, y)
        assert model_to_bytes(fitted.model_) == reference, categorical
    pl = pytest.importorskip("polars")
    for dtype in (pl.Categorical, pl.Enum(sorted(LABELS))):
        polars_frame = pl.DataFrame({"city": text["city"].tolist(), "x": text["x"].to_numpy()}
                                    ).with_columns(pl.col("city").cast(dtype))
        fitted = KAVRegressor(**SMALL).fit(polars_frame, y)
        assert model_to_bytes(fitted.model_) == reference, dtype


@pytest.mark.parametrize("params, X, message", [
    (dict(max_bins=None), None, "categorical features need the binned engine"),
    (dict(categorical_features=None), None,
     r"these columns are not: 'city' \(category\); fit them as categories with "
     r"KAVRegressor\(categorical_features=\['city'\]\)"),
    (dict(categorical_features=["town"]), None, "categorical_features names 'town', which is no"),
    (dict(categorical_features=[2]), None, "names column 2, but X has 2 columns"),
    (dict(categorical_features=[True]), None, "boolean mask of 1 entries, but X has 2 columns"),
    (dict(categorical_features=["city"]), "array", "names columns, but X has no column names"),
    (dict(categorical_features=[0]), "mixed", "cannot order the categories of column 0: "
                                              "they mix int, str"),
])
def test_what_cannot_be_fitted_as_categories_is_refused(params, X, message):
    frame, y = city_data(n=100)
    if X == "array":
        frame = frame.to_numpy(dtype=object)
    elif X == "mixed":
        frame = frame.to_numpy(dtype=object)
        frame[0, 0] = 7
    with pytest.raises(ValueError, match=message):
        KAVRegressor(**SMALL, **params).fit(frame, y)


def test_text_columns_not_named_are_refused_with_the_ways_to_fit_them():
    frame, y = city_data(n=100)
    with pytest.raises(ValueError, match=r"not: 'colour' \(.*categorical_features=\['colour'\]"):
        KAVRegressor(**SMALL).fit(frame.assign(colour="red"), y)


def test_more_categories_than_a_feature_takes_share_one_with_a_warning():
    frame, y = city_data(n=900)
    counts = frame["city"].value_counts()
    with pytest.warns(UserWarning, match="column 'city' has 30 categories, more than the 7 a "
                                         "feature can take .* its 24 least frequent ones"):
        estimator = KAVRegressor(**SMALL, max_bins=8).fit(frame, y)
    infrequent = set(estimator.infrequent_categories_[0])
    assert infrequent == set(counts.index[6:]) or len(infrequent) == 24
    assert not infrequent & set(counts.index[:6][counts.iloc[:6] > counts.iloc[6]])
    # They are one category to the model: they predict alike.
    rows = frame.iloc[:1].copy()
    predictions = {estimator.predict(rows.assign(city=pd.Categorical([name])))[0]
                   for name in infrequent}
    assert len(predictions) == 1


@pytest.mark.parametrize("subsample", [None, 0.5])
def test_a_categorical_model_round_trips_and_is_the_same_on_any_thread_count(tmp_path,
                                                                             subsample):
    # With subsample, every tree fits rows of its own, some of the cities absent from them.
    frame, y = city_data()
    with threadpool_limits(1):
        one = KAVRegressor(**SMALL, subsample=subsample).fit(frame, y)
    with threadpool_limits(2):
        two = KAVRegressor(**SMALL, subsample=subsample).fit(frame, y)
    assert rmse(one, frame, y) < 0.6
    data = model_to_bytes(one.model_)
    assert model_to_bytes(two.model_) == data
    path = tmp_path / "model.kav"
    one.model_.save(str(path))
    assert path.read_bytes() == data
    loaded = KAV.load(str(path))
    loaded.save(str(path))
    assert path.read_bytes() == data
    copy = pickle.loads(pickle.dumps(one))
    np.testing.assert_array_equal(copy.predict(frame), one.predict(frame))
    assert copy.categories_[0].tolist() == LABELS.tolist()


def test_interpretation_takes_categories_as_values():
    frame, y = city_data(n=800)
    estimator = KAVRegressor(**SMALL).fit(frame, y)
    rows = frame.iloc[:50]
    values = ["city 03", "city 17", "Atlantis"]
    dependence = estimator.partial_dependence(rows, "city", values)
    for k, value in enumerate(values[:2]):
        replaced = rows.assign(city=pd.Categorical([value] * len(rows)))
        assert dependence.average[k] == pytest.approx(estimator.predict(replaced).mean())
    missing = rows.assign(city=pd.Categorical([None] * len(rows), categories=["x"]))
    assert dependence.average[2] == pytest.approx(estimator.predict(missing).mean())
    curves = estimator.ice_curves(rows, "city", values[:2]).curves
    assert curves[:, 1] == pytest.approx(estimator.predict(
        rows.assign(city=pd.Categorical(["city 17"] * len(rows)))))
    both = estimator.partial_dependence(rows, ["x", "city"], [[0.5, "city 03"]])
    assert both.average.shape == (1,)
    shapley = estimator.shap_values(rows.iloc[:5])
    assert shapley.sum(axis=1) + estimator.expected_value_ == pytest.approx(
        estimator.predict(rows.iloc[:5]))
    assert estimator.feature_importances_[0] > estimator.feature_importances_[1]


def test_the_classifier_fits_categories_per_class():
    # Three classes by the cities' effect: every class's raw score orders the cities itself.
    frame, y = city_data()
    test, y_test = city_data(seed=1)
    labels, test_labels = (np.digitize(values, [-1.0, 1.0]) for values in (y, y_test))
    native = KAVClassifier(**SMALL).fit(frame, labels)
    codes = frame.assign(city=frame["city"].cat.codes.astype(float))
    ordinal = KAVClassifier(**SMALL).fit(codes, labels)
    assert native.is_categorical_.tolist() == [True, False]
    assert [model_to_bytes(model)[8] for model in native.models_] == [3, 3, 3]

    def log_loss(estimator, X):
        p = estimator.predict_proba(X)[np.arange(len(test_labels)), test_labels]
        return float(-np.mean(np.log(p)))

    assert log_loss(native, test) < log_loss(ordinal, test.assign(
        city=test["city"].cat.codes.astype(float)))
    unseen = test.assign(city=pd.Categorical(["Atlantis"] * len(test)))
    missing = test.assign(city=pd.Categorical([None] * len(test), categories=["x"]))
    np.testing.assert_array_equal(native.predict_proba(unseen), native.predict_proba(missing))
    copy = pickle.loads(pickle.dumps(native))
    np.testing.assert_array_equal(copy.predict_proba(test), native.predict_proba(test))


def test_training_run_takes_category_codes_only():
    rng = np.random.default_rng(0)
    x = np.column_stack([rng.integers(0, 5, 50).astype(float), rng.uniform(size=50)])
    y = rng.uniform(size=50)
    x[7, 0] = 2.5
    with pytest.raises(ValueError, match=r"x\[7, 0\] = 2.5 is no category code: categorical "
                                         r"feature 0 takes NaN and the integers 0 to 253"):
        TrainingRun(x, y, 2, max_bins=255, categorical_features=[0])
    x[7, 0] = 1.0
    with pytest.raises(ValueError, match="categorical features need the binned engine"):
        TrainingRun(x, y, 2, categorical_features=[0])
    run = TrainingRun(x, y, 2, n_iter=4, max_bins=255, categorical_features=[0])
    run.run()
    model = run.model_bytes()
    assert model[8] == 3
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        run.finish()


def test_plots_draw_a_categorical_feature_by_category():
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    from kav import plot as kp

    frame, y = city_data(n=800)
    estimator = KAVRegressor(**SMALL).fit(frame, y)
    rows = frame.iloc[:60]
    names = LABELS.tolist() + ["missing or unseen"]
    ax = kp.partial_dependence(estimator, rows, "city", ice=True, n_ice=3, parts=True)
    assert [t.get_text() for t in ax.get_xticklabels()] == names
    heights = {gid: [p.get_height() for p in ax.patches if p.get_gid() == gid]
               for gid in ("pd", "positive", "negative")}
    values = np.array(LABELS.tolist() + ["Atlantis"], dtype=object)
    dependence = estimator.partial_dependence(rows, "city", values)
    np.testing.assert_allclose(heights["pd"], dependence.average, rtol=1e-12)
    np.testing.assert_allclose(np.add(heights["positive"], heights["negative"]),
                               dependence.average, rtol=1e-9)
    assert len([line for line in ax.get_lines() if line.get_gid() == "ice"]) == 3
    with pytest.raises(ValueError, match="draw a categorical feature's alone"):
        kp.partial_dependence(estimator, rows, ["city", "x"])

    # A stage's factors of the categories stand to each other as that stage's parts of the
    # partial dependence do: the bars follow each category's place in the stage's order.
    stage = 1
    ax = kp.shape(estimator, "city", stage=stage)
    assert [t.get_text() for t in ax.get_xticklabels()] == names
    parts = dependence.stage_parts
    for gid, column in (("plus", 2 * stage), ("minus", 2 * stage + 1)):
        factors = np.array([p.get_height() for p in ax.patches if p.get_gid() == gid])
        np.testing.assert_allclose(factors / factors[0], parts[:, column] / parts[0, column],
                                   rtol=1e-9)
    assert len(set(np.round(factors, 12))) > 2  # the stage tells cities apart

    # A contribution names the row's category.
    ax = kp.contributions(estimator, rows.iloc[3])
    assert f"city = {rows['city'].iloc[3]}" in [t.get_text() for t in ax.get_yticklabels()]


def test_the_run_report_names_the_categories(tmp_path):
    from kav.report import build_report

    frame, y = city_data(n=400)
    path = str(tmp_path / "run.db")
    KAVRegressor(**SMALL, visualdb=path).fit(frame, y)
    page = build_report(path)
    assert ("the fit received [0], the columns fitted as categories, each category by its "
            "code: city: 0 = city 00, 1 = city 01, 2 = city 02") in page
