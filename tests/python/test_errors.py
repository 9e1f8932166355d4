"""Caller mistakes are ValueError or OSError before any work, never the internal error; odd
values with a meaning still train; training that goes non-finite says so."""

import hashlib
import os
import sqlite3

import numpy as np
import pytest

from kav import KAV, GridTensor

NAN = float("nan")


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(3)
    x = rng.uniform(size=(40, 3))
    return x, np.sin(3 * x[:, 0]) + x[:, 1] - 0.5


@pytest.fixture(scope="module")
def models(data):
    x, y = data
    model, _ = KAV.fit(x, y, epochs=2, n_trees=2, n_iter=3, verbosity=0)
    grid, _ = GridTensor.fit(x, y, 3, 10, 1.0)
    return {"KAV": (model, "the model"),
            "StagePredictor": (model.stage_predictors[0], "the stage"),
            "GridTensor": (grid, "the grid tensor")}


@pytest.mark.parametrize("owner", ["KAV", "StagePredictor", "GridTensor"])
@pytest.mark.parametrize("columns", [0, 2, 4])
def test_predict_needs_one_column_per_feature(models, owner, columns):
    model, name = models[owner]
    with pytest.raises(ValueError) as error:
        model.predict(np.zeros((5, columns)))
    assert str(error.value) == f"x has {columns} columns, but {name} has 3 features"


def test_models_without_features_take_any_or_no_columns(data):
    x, y = data
    empty, _ = KAV.fit(x, y, epochs=0, verbosity=0)
    for columns in (0, 1, 7):
        assert np.array_equal(empty.predict(np.ones((4, columns))), np.zeros(4))
    featureless, _ = GridTensor.fit(x[:, :0], y, 3, 10, 1.0)
    assert featureless.predict(np.ones((4, 0))).shape == (4,)
    with pytest.raises(ValueError, match="^x has 1 columns, but the grid tensor has 0 features$"):
        featureless.predict(np.ones((4, 1)))


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(n_trees=0), ValueError, "n_trees must be at least 1 to fit a stage"),
    (dict(alpha=NAN), ValueError, "alpha must not be NaN"),
    (dict(tilt_tau=NAN), ValueError, "tilt_tau must not be NaN"),
    (dict(tilt_rho=NAN), ValueError, "tilt_rho must not be NaN"),
    (dict(min_split_loss=NAN), ValueError, "min_split_loss must not be NaN"),
    (dict(min_split_loss=NAN, split_strategy="top_k"), ValueError,
     "min_split_loss must not be NaN"),
    (dict(alpha=NAN, epochs=0), ValueError, "alpha must not be NaN"),
    # A negative penalty can only give a meaningless model (alpha=-1e6: every update zero).
    (dict(alpha=-1e6), ValueError, "alpha must be >= 0, got -1000000"),
    (dict(tilt_tau=-1.0), ValueError, "tilt_tau must be >= 0, got -1"),
    (dict(tilt_rho=-0.5, epochs=0), ValueError, "tilt_rho must be >= 0, got -0.5"),
    (dict(epochs=2**62), ValueError, "epochs = 4611686018427387904 is too large"),
    (dict(epochs=2**63), ValueError, "epochs = 9223372036854775808 is too large"),
])
def test_fit_refuses_arguments_it_cannot_train_with(data, capfd, kwargs, error, message):
    options = dict(epochs=1, n_trees=2, n_iter=3, verbosity=1)
    options.update(kwargs)
    with pytest.raises(error) as caught:
        KAV.fit(*data, **options)
    assert str(caught.value).startswith(message)
    assert capfd.readouterr().out == ""  # refused before any work, even the first log line


def digest(path):
    return hashlib.sha256(open(path, "rb").read()).hexdigest() if os.path.exists(path) else None


@pytest.fixture
def run_database(tmp_path, data):
    path = str(tmp_path / "runs.db")
    KAV.fit(*data, epochs=1, n_trees=2, n_iter=2, verbosity=0, visualdb=path)
    return path


def locked(path):
    """An open connection holding the write lock of the database beyond the busy timeout."""
    connection = sqlite3.connect(path, isolation_level=None)
    connection.execute("BEGIN IMMEDIATE")
    return connection


@pytest.mark.parametrize("case, message", [
    ("missing directory",
     "Failed to open sqlite database for logging: unable to open database file"),
    ("a directory", "Failed to open sqlite database for logging: unable to open database file"),
    ("not a database", "Failed to apply pragmas: file is not a database"),
    ("read-only", "Failed to insert run: attempt to write a readonly database"),
    ("locked", "Failed to insert run: database is locked"),
])
def test_unusable_run_databases_are_os_errors_before_training(
        tmp_path, data, run_database, capfd, case, message):
    path, connection = run_database, None
    if case == "missing directory":
        path = str(tmp_path / "missing" / "runs.db")
    elif case == "a directory":
        path = str(tmp_path)
    elif case == "not a database":
        path = str(tmp_path / "notes.txt")
        with open(path, "w") as f:
            f.write("some notes, not a database\n" * 200)
    elif case == "locked":
        connection = locked(path)
    before = digest(path) if os.path.isfile(path) else None
    uri = f"file:{path}?mode=ro" if case == "read-only" else path
    try:
        with pytest.raises(OSError) as caught:
            KAV.fit(*data, epochs=1, n_trees=2, n_iter=2, verbosity=1, visualdb=uri)
    finally:
        if connection is not None:
            connection.close()
    assert str(caught.value) == message
    assert "Fitting epoch" not in capfd.readouterr().out
    if before is not None:
        assert digest(path) == before  # an existing file is left as it was


def bits(values):
    return np.ascontiguousarray(values).view(np.uint64)


@pytest.mark.parametrize("odd, same_as", [
    (dict(decay=NAN), dict(decay=0.0)),
    (dict(decay=-1.0), dict(decay=0.0)),
    (dict(colsample_bytree=NAN), dict(colsample_bytree=0.0)),
    (dict(colsample_bytree=-1.0), dict(colsample_bytree=0.0)),
    # carried along with the parameters but used by no computation
    (dict(complexity_penalty=NAN, prior_sample_size=NAN, update_clamp=NAN), {}),
])
def test_odd_values_with_a_meaning_still_train(data, odd, same_as):
    x, y = data
    base = dict(epochs=3, n_trees=2, n_iter=4, verbosity=0)
    model, _ = KAV.fit(x, y, **base, **odd)
    reference, _ = KAV.fit(x, y, **base, **same_as)
    assert np.array_equal(bits(model.predict(x)), bits(reference.predict(x)))


def test_zero_epochs_need_no_trees(data):
    model, result = KAV.fit(*data, epochs=0, n_trees=0, verbosity=0)
    assert model.stage_predictors == [] and not result.y_hat.any()


def test_training_that_goes_non_finite_names_the_epoch_not_y(data):
    # Targets at the edge of the double range overflow the least-squares projection.
    x, _ = data
    y = np.where(np.arange(len(x)) % 2 == 0, 1.7e308, -1.7e308)
    with pytest.raises(FloatingPointError) as caught:
        KAV.fit(x, y, epochs=3, n_trees=2, n_iter=3, verbosity=0)
    message = str(caught.value)
    assert message.startswith("training went non-finite in epoch 0: ")
    assert "target" not in message and "y is" not in message
