"""Model files damaged in every way a disk, a transfer or a careless tool can damage them.

Each case is a deterministic mutation of a few saved models: bit flips, truncations, length
fields made huge, junk written over or into the bytes. Loading must either fail with the
decoding ValueError or give a model that works: it saves and reloads to the same bytes, and
predicting and explaining on matching data return results of the right shape. A decodable
file may still describe a model whose lists do not fit together (the format stores lengths,
not invariants); using such a model raises the internal error, never a crash. The sanitizer
build of CI runs many more cases (KAV_FUZZ_CASES) to catch memory errors on the way.
"""

import os
import random
import struct
from collections import Counter

import numpy as np
import pytest

from kav import KAV, InternalError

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
    return blobs


HUGE = [2**64 - 1, 2**63, 2**62 + 5, 2**32, 2**31 - 1, 1 << 20]


def mutate(data, rnd):
    data = bytearray(data)
    kind = rnd.randrange(6)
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
    else:  # junk inserted, or a stretch removed
        at = rnd.randrange(len(data))
        if rnd.random() < 0.5:
            data[at:at] = bytes(rnd.randrange(256) for _ in range(rnd.randint(1, 24)))
        else:
            del data[at:at + rnd.randint(1, 24)]
    return bytes(data)


def feature_count(model):
    stages = model.stage_predictors
    return len(stages[0].combined_grid_tensor.splits) if stages else 3


def exercise(model, path, rnd):
    """Uses the loaded model; returns 'works', or 'malformed' when a call refused it."""
    model.save(path)
    again = open(path, "rb").read()
    KAV.load(path).save(path)
    assert open(path, "rb").read() == again
    p = feature_count(model)
    data = np.random.default_rng(rnd.randrange(2**32)).normal(size=(7, p))
    data[0, :] = np.nan
    data[1, :] = np.inf
    n_stages = len(model.stage_predictors)
    calls = [
        (lambda: model.predict(data), (7,)),
        (lambda: model.compute_per_stage_feature_importance(data)[0], (n_stages, p)),
        (lambda: model.compute_ice_curves(data, 0, np.array([0.0, 1.0]), data),
         (7, 2, 2 * n_stages)) if p > 0 else None,
    ]
    outcome = "works"
    for call in filter(None, calls):
        function, shape = call
        try:
            result = function()
        except InternalError:
            outcome = "malformed"
            continue
        except ValueError as error:
            # Stages of different widths: no data matches all of them.
            assert "features" in str(error), error
            outcome = "malformed"
            continue
        assert result.shape == shape and result.dtype == np.float64
    return outcome


def test_damaged_model_files_fail_cleanly_or_load_a_working_model(saved_models, tmp_path):
    rnd = random.Random(20240607)
    path = str(tmp_path / "case.kav")
    out = str(tmp_path / "out.kav")
    outcomes = Counter()
    for case in range(CASES):
        data = mutate(saved_models[case % len(saved_models)], rnd)
        with open(path, "wb") as f:
            f.write(data)
        try:
            model = KAV.load(path)
        except ValueError as error:
            assert str(error).startswith("Failed to deserialize KAV model: "), (case, error)
            outcomes["ValueError"] += 1
            continue
        outcomes[exercise(model, out, rnd)] += 1
    print(dict(outcomes))
    assert sum(outcomes.values()) == CASES
