"""Model files damaged in every way a disk, a transfer or a careless tool can damage them.

Each case is a deterministic mutation of a few saved models: bit flips, truncations, length
fields made huge, junk written over or into the bytes, a list cut short together with its
length field (the lengths then agree with the bytes but not with each other), zero bytes of
any length and junk appended; among the models are version 2 files (fitted on data with
missing values), whose header and missing-value intervals are damaged alike.

A version 1 file loads as stored: bytes after its model are ignored and its values are not
checked, so most damage that keeps the encoding loads. A version 2 file must hold a model the
fit could have written. Either way, loading fails with the decoding ValueError or gives a model
that saves and reloads to the same bytes, and every prediction and explanation on matching data
(NaN included) returns results of the right shape or a ValueError that names what it cannot
evaluate (a column count, or the stage, grid and feature of an interval without values), never
the internal error. The sanitizer build of CI runs many more cases (KAV_FUZZ_CASES) to catch
memory errors on the way.
"""

import os
import random
import re
import struct
from collections import Counter

import numpy as np
import pytest

from kav import KAV
from kav._training import TrainingRun

MAGIC = b"KAVMODEL"  # the start of a version 2 file, followed by the version as uint32
CASES = int(os.environ.get("KAV_FUZZ_CASES", "300"))


@pytest.fixture(scope="module")
def saved_models(tmp_path_factory):
    folder = tmp_path_factory.mktemp("fuzz")
    rng = np.random.default_rng(5)
    x = rng.uniform(size=(60, 3))
    y = np.sin(4 * x[:, 0]) - x[:, 1]
    models = [
        KAV.fit(x, y, epochs=0, verbosity=0)[0],
        KAV.fit(x, y, epochs=1, n_trees=1, n_iter=3, verbosity=0)[0],
        KAV.fit(x, y, epochs=2, n_trees=3, n_iter=5, verbosity=0)[0],
        KAV.fit(x[:, :1], y, epochs=1, n_trees=2, n_iter=4, split_strategy="best_split",
                verbosity=0)[0],
    ]
    blobs = []
    for i, model in enumerate(models):
        path = folder / f"model-{i}.kav"
        model.save(str(path))
        blobs.append(path.read_bytes())
    x_missing = x.copy()
    x_missing[::3, 0] = np.nan
    x_missing[1::4, 2] = np.nan
    for epochs, n_trees in ((1, 1), (2, 3)):
        run = TrainingRun(x_missing, y, epochs, n_trees=n_trees, n_iter=4, max_bins=8,
                          verbosity=0)
        run.run()
        blobs.append(run.finish()[0])
    assert all(blob.startswith(MAGIC) for blob in blobs[-2:])
    return blobs


HUGE = [2**64 - 1, 2**63, 2**62 + 5, 2**32, 2**31 - 1, 1 << 20]


def sequences(data):
    """(kind, offset of the length field, element count) of every list of 8-byte values in a
    model file, walked as the file lays them out."""
    at = 0
    found = []

    def u64():
        nonlocal at
        value = struct.unpack_from("<Q", data, at)[0]
        at += 8
        return value

    def flat(kind):
        nonlocal at
        found.append((kind, at, struct.unpack_from("<Q", data, at)[0]))
        at += 8 + 8 * found[-1][2]

    def optional():
        nonlocal at
        at += 1 + 8 * data[at]

    with_missing = data.startswith(MAGIC)
    if with_missing:
        at = len(MAGIC) + 4

    def grid():
        for kind in ("split", "count"):
            for _ in range(u64()):
                flat(kind)
        for _ in range(u64()):
            for _ in range(u64()):
                for _ in range(u64()):
                    optional()
        u64()  # scaling
        for kind in ("backbone", "tilt"):
            for _ in range(u64()):
                flat(kind)
        u64(), u64()  # lambdas
        if with_missing:
            flat("missing")

    for _ in range(u64()):
        for _ in range(u64()):
            grid()
        grid()
        if data[at]:
            at += 1
            flat("candidate")
        else:
            at += 1
        at += 4
        for _ in range(3):
            optional()
    assert at == len(data)
    return found


def cut_at(data, at, count):
    """The list of `count` values whose length field is at `at` shortened by its last value."""
    end = at + 8 + 8 * count
    return data[:at] + struct.pack("<Q", count - 1) + data[at + 8:end - 8] + data[end:]


def cut_list(data, rnd):
    """One non-empty list shortened by its last value, with its length field."""
    kind, at, count = rnd.choice([s for s in sequences(data) if s[2] > 0])
    return kind, cut_at(data, at, count)


def mutate(data, rnd):
    """(kind of damage, damaged bytes)."""
    data = bytearray(data)
    kind = rnd.randrange(9)
    if kind == 0:  # a few flipped bits
        for _ in range(rnd.randint(1, 3)):
            data[rnd.randrange(len(data))] ^= 1 << rnd.randrange(8)
    elif kind == 1:  # cut short, or with a tail of junk
        data = data[:rnd.randrange(len(data))]
        if rnd.random() < 0.3:
            data += bytes(rnd.randrange(256) for _ in range(rnd.randint(1, 16)))
    elif kind == 2:  # a length field (any 8-byte position) made huge
        at = rnd.randrange(max(1, len(data) - 7))
        data[at:at + 8] = struct.pack("<Q", rnd.choice(HUGE))
    elif kind == 3:  # a small length changed by a little: the rest of the stream shifts
        at = rnd.randrange(max(1, len(data) - 7))
        value = struct.unpack("<Q", bytes(data[at:at + 8]).ljust(8, b"\0"))[0]
        data[at:at + 8] = struct.pack("<Q", (value + rnd.choice([-2, -1, 1, 2])) % 2**64)
    elif kind == 4:  # junk written over a stretch
        at = rnd.randrange(len(data))
        for i in range(at, min(len(data), at + rnd.randint(1, 24))):
            data[i] = rnd.randrange(256)
    elif kind == 5:  # junk inserted, or a stretch removed
        at = rnd.randrange(len(data))
        if rnd.random() < 0.5:
            data[at:at] = bytes(rnd.randrange(256) for _ in range(rnd.randint(1, 24)))
        else:
            del data[at:at + rnd.randint(1, 24)]
    elif kind == 6 and any(count > 0 for _, _, count in sequences(bytes(data))):
        list_kind, data = cut_list(bytes(data), rnd)
        return f"cut {list_kind} list", data
    elif kind == 7:  # zero bytes of any length
        return "zeros", bytes(rnd.choice([0, 1, 7, 9, 16, 64, rnd.randrange(4096)]))
    else:  # junk appended
        return "appended", bytes(data) + bytes(rnd.randrange(256)
                                                for _ in range(rnd.randint(1, 24)))
    return "other", bytes(data)


def feature_count(model):
    stages = model.stage_predictors
    return len(stages[0].combined_grid_tensor.splits) if stages else 3


# What a call may refuse on a loaded model: data whose column count is not a stage's (stages of
# a damaged file may disagree), or an interval without values.
REFUSALS = re.compile("|".join([
    r"^(stage \d+, )?combined grid, feature \d+: no (backbone|tilt) value for interval \d+ ",
    r"^grid tensor, feature \d+: no (backbone|tilt) value for interval \d+ ",
    r"^x has \d+ columns, but the (model|stage|grid tensor) has \d+ features$",
    r"^Feature dimension mismatch: ", r"^Feature count mismatch: ",
    r"^Feature index \d+ out of bounds", r"^data_x has \d+ columns but feature \d+ ",
]))


def exercise(model, path, rnd):
    """Uses the loaded model in every way there is; each call must work or refuse the data
    or the model with a ValueError that says why. Returns the number of refused calls."""
    model.save(path)
    again = open(path, "rb").read()
    KAV.load(path).save(path)
    assert open(path, "rb").read() == again
    p = feature_count(model)
    data = np.random.default_rng(rnd.randrange(2**32)).normal(size=(7, p))
    data[1, :] = np.inf
    data[2, :] = -np.inf
    data[4, :] = np.nan  # the interval a version 2 model learnt, interval 0 in any other
    data[5, 0 if p else slice(None)] = np.nan
    stages = model.stage_predictors
    n = len(stages)
    calls = [
        (lambda: model.predict(data), (7,)),
        (lambda: model.compute_per_stage_feature_importance(data)[0], (n, p)),
        (lambda: model.compute_partial_dependence_function([0], data[:, :1], data)[1],
         (7, 2 * n)) if p > 0 else None,
        (lambda: model.compute_ice_curves(data, 0, np.array([0.0, np.inf, np.nan]), data),
         (7, 3, 2 * n)) if p > 0 else None,
    ]
    if n > 0:
        calls += [
            (lambda: model.compute_aggregated_feature_importance(data)[0], (p,)),
            (lambda: model.compute_combined_feature_importance(data)[0], (p,)),
        ]
    if p > 0:
        calls.append((lambda: model.compute_first_order_partial_dependence_functions(
            data, data)[0][1], (7, 2 * n)))
    for stage in stages:
        calls.append((lambda stage=stage: stage.predict(data), (7,)))
        for grid in [*stage.grid_tensors, stage.combined_grid_tensor]:
            calls.append((lambda grid=grid: grid.predict(data), (7,)))
    refused = 0
    for call in filter(None, calls):
        function, shape = call
        try:
            result = function()
        except ValueError as error:
            assert REFUSALS.search(str(error)), error
            refused += 1
            continue
        assert result.shape == shape and result.dtype == np.float64
    return refused


def test_damaged_model_files_fail_cleanly_or_load_a_working_model(saved_models, tmp_path):
    rnd = random.Random(20240607)
    path = str(tmp_path / "case.kav")
    out = str(tmp_path / "out.kav")
    outcomes = Counter()
    for case in range(CASES):
        original = saved_models[case % len(saved_models)]
        version = 2 if original.startswith(MAGIC) else 1
        kind, data = mutate(original, rnd)
        with open(path, "wb") as f:
            f.write(data)
        try:
            model = KAV.load(path)
        except ValueError as error:
            assert str(error).startswith("Failed to deserialize KAV model: "), (case, error)
            outcomes[version, kind, "refused"] += 1
            continue
        if version == 2 or data.startswith(MAGIC):
            # A cut grid list never fits its neighbours, and appended junk is never part of a
            # version 2 model.
            assert kind not in ("cut split list", "cut count list", "cut backbone list",
                                "cut tilt list", "cut missing list", "appended"), (case, kind)
        if kind == "appended" and version == 1:
            model.save(out)
            assert open(out, "rb").read() == original, case
        # Zeros are the empty model, whatever follows the first eight.
        assert kind != "zeros" or (len(data) >= 8 and model.stage_predictors == []), case
        refused = exercise(model, out, rnd)
        outcomes[version, kind, "works" if refused == 0 else "loads, some calls refused"] += 1
    print(dict(outcomes))
    assert sum(outcomes.values()) == CASES
    for expected in [(1, "appended", "works"), (2, "appended", "refused"),
                     (1, "cut backbone list", "loads, some calls refused"),
                     (2, "cut backbone list", "refused"), (1, "zeros", "works")]:
        assert outcomes[expected] > 0, (expected, dict(outcomes))


def test_every_cut_missing_value_list_is_refused(saved_models, tmp_path):
    path = tmp_path / "cut.kav"
    cuts = 0
    for data in saved_models:
        for kind, at, count in sequences(data):
            if kind == "missing":
                path.write_bytes(cut_at(data, at, count))
                with pytest.raises(ValueError, match="missing-value interval lists for"):
                    KAV.load(str(path))
                cuts += 1
    assert cuts == (1 + 1) + 2 * (3 + 1)  # every grid of the two version 2 files
