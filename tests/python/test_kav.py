"""KAV and StagePredictor: training, prediction, persistence and stage access."""

import os
import struct
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

from kav import KAV, StagePredictor


def friedman(n, seed=0, p=5):
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(n, p))
    y = (10 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20 * (x[:, 2] - 0.5) ** 2 + 10 * x[:, 3]
         + 5 * x[:, 4] + rng.normal(size=n))
    return x, y


FAST = dict(epochs=3, n_trees=4, n_iter=6, verbosity=0)


@pytest.fixture(scope="module")
def data():
    return friedman(300)


@pytest.fixture(scope="module")
def fitted(data):
    return KAV.fit(*data, **FAST)


def bits(a):
    return np.ascontiguousarray(a).view(np.uint64)


# ---- model file helpers: the byte layout of a saved model, written by hand -------------------

def u64(v):
    return struct.pack("<Q", v)


def f64(v):
    return struct.pack("<d", v)


def f64_seq(values):
    return u64(len(values)) + b"".join(f64(v) for v in values)


def grid_bytes(splits, backbone, tilt, lam=(1.0, 0.5), counts=None, intervals=None):
    counts = counts if counts is not None else [[0] * len(b) for b in backbone]
    if intervals is None:
        intervals = [[(-np.inf, s[0]) if s else (-np.inf, np.inf)]
                     + [(lo, hi) for lo, hi in zip(s, s[1:])] + ([(s[-1], np.inf)] if s else [])
                     for s in splits]
    out = u64(len(splits)) + b"".join(f64_seq(s) for s in splits)
    out += u64(len(counts)) + b"".join(u64(len(c)) + b"".join(u64(v) for v in c) for c in counts)
    out += u64(len(intervals))
    for feature in intervals:
        out += u64(len(feature))
        for lo, hi in feature:
            out += u64(2)
            out += b"\x00" if lo == -np.inf else b"\x01" + f64(lo)
            out += b"\x00" if hi == np.inf else b"\x01" + f64(hi)
    out += f64(1.0)
    out += u64(len(backbone)) + b"".join(f64_seq(b) for b in backbone)
    out += u64(len(tilt)) + b"".join(f64_seq(t) for t in tilt)
    return out + f64(lam[0]) + f64(lam[1])


def stage_bytes(primary, scaling=(1.0, 1.0)):
    out = u64(0) + primary + b"\x00" + struct.pack("<I", 2)
    return out + b"\x01" + f64(scaling[0]) + b"\x01" + f64(scaling[1]) + b"\x00"


def model_file(tmp_path, *stages):
    path = tmp_path / "model.kav"
    path.write_bytes(u64(len(stages)) + b"".join(stages))
    return str(path)


# ---- fit ----------------------------------------------------------------------------------

@pytest.mark.parametrize("kwargs, message", [
    (dict(split_strategy="Random", refinement_strategy="bad"),
     "Unknown split_strategy: 'Random'. Valid: 'random', 'best_split', 'top_k'"),
    (dict(refinement_strategy="L2"), "Unknown refinement_strategy: 'L2'. Valid: 'l2', 'huber'"),
])
def test_strategy_names_are_validated_split_first(data, kwargs, message):
    with pytest.raises(ValueError) as error:
        KAV.fit(*data, epochs=1, **kwargs)
    assert str(error.value) == message


@pytest.mark.parametrize("x, y, kwargs, message", [
    (np.zeros((5, 2)), np.zeros(4), {}, "x has 5 rows but y has 4 entries"),
    (np.zeros((0, 2)), np.zeros(0), {}, "training data must contain at least one sample"),
    (np.ones((5, 2)), np.zeros(5), dict(similarity_threshold=1.0),
     "similarity_threshold must be below 1"),
    (np.ones((5, 2)), np.zeros(5), dict(colsample_bytree=1.5), "colsample_bytree"),
    (np.ones((5, 2)), np.zeros(5), dict(split_strategy="top_k", top_k=0), "top_k"),
    (np.array([[1.0, np.nan]] * 5), np.zeros(5), {}, "NaN"),
])
def test_untrainable_inputs_are_rejected(x, y, kwargs, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(")):
        KAV.fit(x, y, epochs=1, verbosity=0, **kwargs)


def test_zero_epochs_give_an_empty_model(data):
    x, y = data
    model, result = KAV.fit(x, y, epochs=0, verbosity=0)
    assert model.stage_predictors == []
    assert np.array_equal(result.y_hat, np.zeros(len(y)))
    assert result.err == pytest.approx(np.mean(y ** 2))
    assert np.array_equal(model.predict(x), np.zeros(len(y)))


def test_training_result_matches_the_model(data, fitted):
    x, y = data
    model, result = fitted
    prediction = model.predict(x)
    np.testing.assert_allclose(result.y_hat, prediction, rtol=1e-12, atol=1e-9)
    assert np.array_equal(result.residuals, y - result.y_hat)
    assert result.err == pytest.approx(np.mean(result.residuals ** 2))
    assert result.err < 0.5 * np.var(y)


def test_stages_add_up_to_the_model(data, fitted):
    x, _ = data
    model, _ = fitted
    stages = model.stage_predictors
    assert len(stages) == FAST["epochs"] and all(isinstance(s, StagePredictor) for s in stages)
    np.testing.assert_allclose(sum(s.predict(x) for s in stages), model.predict(x), rtol=1e-12)
    for stage in stages:
        assert stage.candidate_indices == list(range(FAST["n_trees"]))
        assert len(stage.grid_tensors) == FAST["n_trees"]
        assert isinstance(stage.scaling_plus, float) and isinstance(stage.scaling_minus, float)
        combined = stage.combined_grid_tensor
        assert len(combined.splits) == x.shape[1]


def test_getters_return_fresh_copies(fitted):
    model, _ = fitted
    first, second = model.stage_predictors[0], model.stage_predictors[0]
    assert first is not second
    first.combined_grid_tensor.splits[0].append(99.0)
    assert 99.0 not in first.combined_grid_tensor.splits[0]


@pytest.mark.parametrize("changed", [
    dict(bagged=True),
    dict(split_strategy="best_split", split_try=3, colsample_bytree=0.3),
])
def test_arguments_without_effect(data, changed):
    x, y = data
    base = dict(FAST, split_strategy=changed.get("split_strategy", "random"))
    reference, _ = KAV.fit(x, y, **base)
    other, _ = KAV.fit(x, y, **dict(base, **changed))
    assert np.array_equal(bits(reference.predict(x)), bits(other.predict(x)))


@pytest.mark.parametrize("options", [
    dict(refinement_strategy="huber", split_strategy="top_k", top_k=3, must_fill_all_k=False),
    dict(alpha=0.5, tilt_rho=0.2, decay=0.5, min_interval_samples=5, similarity_threshold=0.5),
])
def test_other_strategies_train(data, options):
    x, y = data
    model, result = KAV.fit(x, y, **dict(FAST, **options))
    assert len(model.stage_predictors) == FAST["epochs"]
    assert result.err < np.var(y)


@pytest.mark.parametrize("epochs, warned", [(10, False), (11, True)])
def test_more_projection_columns_than_rows_warn_once(epochs, warned):
    x, y = friedman(20)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model, _ = KAV.fit(x, y, epochs=epochs, n_trees=2, n_iter=2, verbosity=0)
    assert len(model.stage_predictors) == epochs
    messages = [str(w.message) for w in caught]
    assert messages == ([] if not warned else [
        "the stage weights are fitted by least squares on 2 * epochs = 22 projection columns "
        "but only 20 training rows: from epoch 10 on they interpolate the training data and "
        "can grow very large. Use at most epochs = 10 for this many rows, or more rows."])
    assert all(w.category is UserWarning for w in caught)


def test_fortran_ordered_input_gives_the_same_model(data):
    x, y = data
    c_model, _ = KAV.fit(x, y, **FAST)
    f_model, _ = KAV.fit(np.asfortranarray(x), y[::-1].copy()[::-1], **FAST)
    assert np.array_equal(bits(c_model.predict(x)), bits(f_model.predict(x)))


TRAIN_SCRIPT = textwrap.dedent("""
    import sys, numpy as np
    from kav import KAV
    rng = np.random.default_rng(1)
    x = rng.uniform(size=(400, 4))
    y = np.sin(3 * x[:, 0]) + x[:, 1] * x[:, 2] + 0.1 * rng.normal(size=400)
    model, _ = KAV.fit(x, y, epochs=3, n_trees=6, n_iter=8, similarity_threshold=0.4, verbosity=0)
    model.save(sys.argv[1])
""")


def test_training_is_identical_for_any_thread_count(tmp_path):
    saved = []
    for threads in ("1", "2"):
        path = tmp_path / f"model-{threads}.kav"
        env = dict(os.environ, OMP_NUM_THREADS=threads)
        subprocess.run([sys.executable, "-c", TRAIN_SCRIPT, str(path)], check=True, env=env)
        saved.append(path.read_bytes())
    assert saved[0] == saved[1]


# ---- console output -------------------------------------------------------------------------

@pytest.mark.parametrize("verbosity, info, debug", [(0, False, False), (1, True, False),
                                                    (2, True, True), (4, True, False)])
def test_verbosity_sets_the_console_level(capfd, verbosity, info, debug):
    x, y = friedman(60)
    KAV.fit(x, y, epochs=1, n_trees=2, n_iter=2, verbosity=verbosity)
    out = capfd.readouterr().out
    assert ("[kav::forest::fitter] [INFO] Fitting epoch 0" in out) == info
    assert ("[DEBUG]" in out) == debug
    if verbosity == 0:
        assert out == ""


# ---- save and load --------------------------------------------------------------------------

def test_save_and_load_round_trip_bit_for_bit(tmp_path, data, fitted):
    x, _ = data
    model, _ = fitted
    path = str(tmp_path / "model.kav")
    assert model.save(path) is None
    loaded = KAV.load(path)
    assert np.array_equal(bits(loaded.predict(x)), bits(model.predict(x)))
    again = str(tmp_path / "again.kav")
    loaded.save(again)
    assert open(path, "rb").read() == open(again, "rb").read()


def test_every_bit_pattern_survives_a_round_trip(tmp_path):
    # A file holds its values as stored: signed zeros, infinities and NaN payloads, in splits
    # (out of order too), backbone and tilt values, the lambdas and the stage weights.
    nan_payload = struct.unpack("<d", struct.pack("<Q", 0x7FF80000DEADBEEF))[0]
    signalling = struct.unpack("<d", struct.pack("<Q", 0xFFF0000000000001))[0]
    grid = grid_bytes([[-0.0, 2.0, nan_payload, -np.inf]], [[1.0, 0.5, np.inf, signalling, 2.0]],
                      [[-0.0, 0.0, -1.0, np.nan, -np.inf]], lam=(signalling, -0.0))
    path = model_file(tmp_path, stage_bytes(grid, scaling=(-0.0, nan_payload)))
    out = str(tmp_path / "out.kav")
    KAV.load(path).save(out)
    assert open(path, "rb").read() == open(out, "rb").read()
    stage = KAV.load(path).stage_predictors[0]
    assert str(stage.combined_grid_tensor.splits[0][0]) == "-0.0"
    assert str(stage.combined_grid_tensor.tilt_values[0][0]) == "-0.0"
    assert str(stage.scaling_plus) == "-0.0" and np.isnan(stage.scaling_minus)


def test_file_errors(tmp_path, fitted):
    model, _ = fitted
    with pytest.raises(OSError, match="^Failed to read from file .*missing.kav: "):
        KAV.load(str(tmp_path / "missing.kav"))
    with pytest.raises(OSError, match="^Failed to write to file .*no-dir/model.kav: "):
        model.save(str(tmp_path / "no-dir" / "model.kav"))
    noise = tmp_path / "noise.kav"
    noise.write_bytes(np.random.default_rng(3).bytes(500))
    with pytest.raises(ValueError, match="^Failed to deserialize KAV model: "):
        KAV.load(str(noise))


def test_truncated_files_fail_cleanly(tmp_path, fitted):
    model, _ = fitted
    path = tmp_path / "model.kav"
    model.save(str(path))
    content = path.read_bytes()
    for cut in (0, 7, 8, 100, len(content) // 2, len(content) - 1):
        path.write_bytes(content[:cut])
        with pytest.raises(ValueError) as error:
            KAV.load(str(path))
        assert str(error.value) == \
            "Failed to deserialize KAV model: io error: unexpected end of file"


def test_a_model_without_a_tilt_value_loads_and_fails_where_it_is_evaluated(tmp_path):
    # An empty tilt list for a feature that has a backbone value.
    bad_tilt = KAV.load(model_file(tmp_path, stage_bytes(grid_bytes([[]], [[1.0]], [[]]))))
    with pytest.raises(ValueError, match="^stage 0, combined grid, feature 0: no tilt value for "
                                         r"interval 0 \(the tilt list has 0 entries\)$"):
        bad_tilt.predict(np.zeros((2, 1)))
    assert bad_tilt.predict(np.zeros((0, 1))).shape == (0,)
    # Another column count than the grid has features is the caller's mistake.
    good = KAV.load(model_file(tmp_path, stage_bytes(grid_bytes([[]], [[1.0]], [[0.0]]))))
    assert np.array_equal(good.predict(np.zeros((2, 1))), [0.5, 0.5])
    with pytest.raises(ValueError, match="^x has 2 columns, but the model has 1 features$"):
        good.predict(np.zeros((2, 2)))
