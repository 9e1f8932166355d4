"""Model files as a careless or hostile environment hands them over: load reads only regular
files, never beyond their size; a version 1 file loads as stored (bytes after its model
ignored, values kept bit for bit, faults found where the model is evaluated), a version 2 file
must hold a model the fit could have written; save replaces a file in one step, so that a
failed save loses nothing; a NUL in a path is refused."""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import textwrap
import warnings

import numpy as np
import pytest

from kav import KAV
from kav._training import TrainingRun
from reference_fits import REFERENCE_DIR
from unprivileged import NOBODY, unprivileged

RNG = np.random.default_rng(0)
X = RNG.uniform(size=(200, 4))
Y = np.sin(3 * X[:, 0]) + X[:, 1] * X[:, 2]


@pytest.fixture(scope="module")
def model():
    return KAV.fit(X, Y, 2, n_trees=2, n_iter=4, verbosity=0)[0]


@pytest.fixture(scope="module")
def model_bytes(model, tmp_path_factory):
    path = tmp_path_factory.mktemp("model") / "m.kav"
    model.save(str(path))
    return path.read_bytes()


def fifo(folder):
    path = folder / "pipe"
    os.mkfifo(path)
    return str(path)


@pytest.mark.parametrize("make, kind", [
    (lambda folder: "/dev/zero", "a character device"),
    (lambda folder: "/dev/urandom", "a character device"),
    (lambda folder: str(folder), "a directory"),
    (fifo, "a FIFO"),  # would wait for a writer if opened blocking
])
def test_load_refuses_what_is_not_a_regular_file(tmp_path, make, kind):
    path = make(tmp_path)
    with pytest.raises(OSError, match=f"^Failed to read from file {path}: not a regular file "
                                      rf"\({kind}\)$"):
        KAV.load(path)


@pytest.mark.parametrize("method, args", [
    ("save", ("d/m\x00x.kav",)),
    ("load", ("d/n\x00z",)),
])
def test_a_nul_in_a_path_is_a_value_error(tmp_path, monkeypatch, model, method, args):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "d").mkdir()
    (tmp_path / "d" / "n").write_bytes(b"\0" * 8)
    target = model if method == "save" else KAV
    with pytest.raises(ValueError, match="argument 'path': embedded null byte"):
        getattr(target, method)(*args)
    assert sorted(os.listdir(tmp_path / "d")) == ["n"]


def test_a_nul_in_the_visualdb_path_is_a_value_error(tmp_path):
    with pytest.raises(ValueError, match="argument 'visualdb': embedded null byte"):
        KAV.fit(X, Y, 1, n_trees=1, verbosity=0, visualdb=str(tmp_path / "a\x00b.db"))
    assert os.listdir(tmp_path) == []


FAILING_SAVE = textwrap.dedent("""
    import resource, sys
    from kav import KAV
    model = KAV.load(sys.argv[1])
    limit = int(sys.argv[3])
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    try:
        model.save(sys.argv[2])
    except OSError as error:
        print(error)
""")


def test_a_save_that_fails_half_way_leaves_the_old_file_as_it_was(tmp_path, model_bytes):
    path = tmp_path / "good.kav"
    path.write_bytes(model_bytes)
    os.chmod(path, 0o640)
    bigger = tmp_path / "bigger.kav"
    KAV.fit(X, Y, 4, n_trees=3, n_iter=6, verbosity=0)[0].save(str(bigger))
    # A child saves the bigger model over good.kav with a file size limit at half its size.
    done = subprocess.run([sys.executable, "-c", FAILING_SAVE, str(bigger), str(path),
                           str(bigger.stat().st_size // 2)],
                          capture_output=True, text=True, timeout=60)
    assert done.stdout.startswith(f"Failed to write to file {path}: File too large"), done
    assert path.read_bytes() == model_bytes
    assert oct(path.stat().st_mode & 0o777) == oct(0o640)
    assert sorted(os.listdir(tmp_path)) == ["bigger.kav", "good.kav"]


def test_a_save_into_a_read_only_directory_leaves_the_old_file(shared_dir, model, model_bytes):
    path = os.path.join(shared_dir, "good.kav")
    with open(path, "wb") as out:
        out.write(model_bytes[:-8] + b"\0" * 8)
    with open(path, "rb") as kept:
        old = kept.read()
    owned_by_the_child(path, 0o644)
    os.chmod(shared_dir, 0o555)
    try:
        assert unprivileged(lambda: model.save(path)) == (
            f"PermissionError: Failed to write to file {path}: Permission denied (os error 13)")
    finally:
        os.chmod(shared_dir, 0o777)
    with open(path, "rb") as kept:
        assert kept.read() == old
    assert os.listdir(shared_dir) == ["good.kav"]


def test_save_replaces_the_file_a_link_names_and_keeps_its_permissions(tmp_path, model):
    target = tmp_path / "target.kav"
    target.write_bytes(b"old")
    os.chmod(target, 0o600)
    link = tmp_path / "link.kav"
    link.symlink_to(target)
    model.save(str(link))
    assert link.is_symlink() and KAV.load(str(target)).predict(X).tolist() == model.predict(
        X).tolist()
    assert oct(target.stat().st_mode & 0o777) == oct(0o600)
    assert sorted(os.listdir(tmp_path)) == ["link.kav", "target.kav"]


@pytest.fixture
def shared_dir():
    """A folder that the unprivileged child may write into, with files it owns."""
    folder = tempfile.mkdtemp(prefix="kav-save-")
    os.chmod(folder, 0o777)
    yield folder
    shutil.rmtree(folder)


def owned_by_the_child(path, mode):
    if os.geteuid() == 0:
        os.chown(path, NOBODY, NOBODY)
    os.chmod(path, mode)


def test_save_over_a_write_protected_file_raises_permission_error_as_open_does(
        shared_dir, model, model_bytes):
    path = os.path.join(shared_dir, "protected.kav")
    with open(path, "wb") as out:
        out.write(b"old")
    owned_by_the_child(path, 0o444)
    assert unprivileged(lambda: open(path, "wb").close()).startswith("PermissionError: ")
    assert unprivileged(lambda: model.save(path)) == (
        f"PermissionError: Failed to write to file {path}: Permission denied (os error 13)")
    with open(path, "rb") as kept:
        assert kept.read() == b"old"
    assert os.listdir(shared_dir) == ["protected.kav"]
    # A file the caller may write is replaced, keeping its bits.
    os.chmod(path, 0o644)
    assert unprivileged(lambda: model.save(path)) is None
    with open(path, "rb") as saved:
        assert saved.read() == model_bytes
    assert oct(os.stat(path).st_mode & 0o777) == oct(0o644)


@pytest.mark.parametrize("chain", [
    ["link.kav -> target.kav"],
    ["link.kav -> sub/target.kav"],
    ["link.kav -> middle.kav", "middle.kav -> sub/../target.kav"],
])
def test_save_through_a_dangling_link_creates_the_file_it_names(tmp_path, model, model_bytes,
                                                                chain):
    (tmp_path / "sub").mkdir()
    for link in chain:
        name, target = link.split(" -> ")
        (tmp_path / name).symlink_to(target)
    model.save(str(tmp_path / "link.kav"))
    for link in chain:
        assert (tmp_path / link.split(" -> ")[0]).is_symlink()
    created = tmp_path / chain[-1].split(" -> ")[1]
    assert created.read_bytes() == model_bytes and not created.is_symlink()
    assert KAV.load(str(tmp_path / "link.kav")).predict(X).tolist() == model.predict(X).tolist()


def test_a_link_loop_is_refused_as_open_refuses_it(tmp_path, model):
    (tmp_path / "a.kav").symlink_to("b.kav")
    (tmp_path / "b.kav").symlink_to("a.kav")
    with pytest.raises(OSError, match="Too many levels of symbolic links"):
        open(tmp_path / "a.kav", "wb")
    with pytest.raises(OSError, match="Too many levels of symbolic links"):
        model.save(str(tmp_path / "a.kav"))


def test_save_takes_the_longest_file_name(tmp_path, model, model_bytes):
    path = tmp_path / ("m" * 251 + ".kav")  # 255 characters, the most a name may have
    path.write_bytes(b"old")
    model.save(str(path))
    assert path.read_bytes() == model_bytes and os.listdir(tmp_path) == [path.name]


INTERRUPTED_LOAD = textwrap.dedent("""
    import os, resource, signal, sys, threading, time
    from kav import KAV
    # Should the load not stop, it fails for want of memory rather than take the machine's
    # (not under AddressSanitizer, whose shadow memory alone exceeds any such limit).
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        resource.setrlimit(resource.RLIMIT_AS, (8 * 2**30, 8 * 2**30))
    threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
    start = time.monotonic()
    try:
        KAV.load(sys.argv[1])
    except KeyboardInterrupt as error:
        print(type(error).__name__, error.__context__ is None, time.monotonic() - start)
    except BaseException as error:
        print(type(error).__name__, repr(str(error)), time.monotonic() - start)
""")


def sparse_file(path, head, size):
    with open(path, "wb") as f:
        f.write(head)
        f.truncate(size)  # the rest reads as zeros and takes no disk
    return str(path)


def test_a_load_reads_only_what_the_lengths_justify(tmp_path):
    # Sixteen gigabytes of zeros: eight of them are the empty model, and the rest stays unread
    # (reading it would take the machine's memory).
    path = sparse_file(tmp_path / "zeros.kav", b"", 16 * 2**30)
    assert KAV.load(path).stage_predictors == []


def test_a_long_load_stops_at_ctrl_c(tmp_path):
    # One stage without trees whose first feature declares as many splits as the file holds:
    # sixteen gigabytes to read, far more than a third of a second allows.
    size = 16 * 2**30
    head = struct.pack("<QQQQ", 1, 0, 1, (size - 32) // 8)
    done = subprocess.run([sys.executable, "-c", INTERRUPTED_LOAD,
                           sparse_file(tmp_path / "long.kav", head, size)],
                          capture_output=True, text=True, timeout=120)
    kind, clean, seconds = done.stdout.split()
    assert (kind, clean) == ("KeyboardInterrupt", "True"), done
    assert float(seconds) < 1.3


MAGIC = b"KAVMODEL"
HEADER = len(MAGIC) + 4  # the magic and the uint32 version of a version 2 file


def stage_layout(model_bytes):
    """Byte offsets of the first stage's first tree's lists, walked as the file lays them out
    (a version 2 file: after its header, and up to the tree's missing-value intervals)."""
    at = HEADER if model_bytes.startswith(MAGIC) else 0
    at += 8 + 8  # stage count, tree count
    def u64():
        nonlocal at
        value = struct.unpack_from("<Q", model_bytes, at)[0]
        at += 8
        return value
    offsets = {}
    def skip_lists():
        nonlocal at
        for _ in range(u64()):
            count = u64()
            at += 8 * count
    offsets["splits"] = at
    skip_lists()
    offsets["counts"] = at
    skip_lists()
    offsets["intervals"] = at
    for _ in range(u64()):
        for _ in range(u64()):
            assert u64() == 2
            for _ in range(2):
                at += 1 + 8 * model_bytes[at]
    offsets["scaling"] = at
    at += 8
    offsets["backbone"] = at
    skip_lists()
    skip_lists()  # tilt values
    at += 16  # the lambdas
    offsets["missing"] = at  # in a version 2 file
    return offsets


def cut_first_backbone_list(data):
    """The first feature's backbone list of the first tree cut by its last value, with its
    length field: the lengths agree with the bytes, but not with the splits."""
    at = stage_layout(data)["backbone"] + 8
    n = struct.unpack_from("<Q", data, at)[0]
    return data[:at] + struct.pack("<Q", n - 1) + data[at + 8:at + 8 * n] + data[at + 8 + 8 * n:]


def with_f64(offset_of, value):
    def change(data):
        at = offset_of(data)
        return data[:at] + struct.pack("<d", value) + data[at + 8:]
    return change


first_backbone = lambda data: stage_layout(data)["backbone"] + 16
first_split = lambda data: stage_layout(data)["splits"] + 16


@pytest.mark.parametrize("damage", [
    pytest.param(lambda data: data + b"\0", id="a zero byte appended"),
    pytest.param(lambda data: data + b"junk" * 5, id="junk appended"),
    pytest.param(lambda data: data + data, id="the model appended"),
])
def test_bytes_after_a_version_1_model_are_ignored(tmp_path, model, model_bytes, damage):
    path = tmp_path / "longer.kav"
    path.write_bytes(damage(model_bytes))
    loaded = KAV.load(str(path))
    assert loaded.predict(X).tobytes() == model.predict(X).tobytes()
    loaded.save(str(path))
    assert path.read_bytes() == model_bytes


@pytest.mark.parametrize("damage", [
    pytest.param(with_f64(first_backbone, float("nan")), id="a NaN backbone value"),
    pytest.param(with_f64(first_backbone, 1e300), id="a huge backbone value"),
    pytest.param(with_f64(first_backbone, -1.0), id="a negative backbone value"),
    pytest.param(with_f64(first_backbone, float("inf")), id="an infinite backbone value"),
    pytest.param(with_f64(first_split, float("nan")), id="a NaN split"),
    pytest.param(with_f64(lambda data: stage_layout(data)["splits"] + 24, -5.0),
                 id="splits out of order"),
    pytest.param(with_f64(lambda data: stage_layout(data)["scaling"], float("-inf")),
                 id="an infinite scaling"),
])
def test_a_version_1_file_loads_its_values_as_stored(tmp_path, model_bytes, damage):
    # Every bit pattern survives load and save, and the damaged tree (stage 0's first) is
    # evaluated as stored.
    path = tmp_path / "stored.kav"
    data = damage(model_bytes)
    path.write_bytes(data)
    loaded = KAV.load(str(path))
    loaded.save(str(path))
    assert path.read_bytes() == data
    assert loaded.stage_predictors[0].grid_tensors[0].predict(X).shape == (len(X),)


def test_a_cut_backbone_list_fails_only_where_a_value_needs_it(tmp_path, model_bytes):
    # The first tree's first feature has one backbone value fewer than intervals: its last
    # interval has none, which a grid tensor's prediction refuses where a value falls into it.
    path = tmp_path / "cut.kav"
    path.write_bytes(cut_first_backbone_list(model_bytes))
    tree = KAV.load(str(path)).stage_predictors[0].grid_tensors[0]
    splits = tree.splits[0]
    assert len(tree.backbone_values[0]) == len(splits)
    below = np.full((1, 4), 0.5)
    below[0, 0] = splits[-1] - 1.0 if len(splits) == 1 else (splits[-2] + splits[-1]) / 2
    assert tree.predict(below).shape == (1,)
    above = below.copy()
    above[0, 0] = splits[-1] + 1.0
    with pytest.raises(ValueError, match=f"^grid tensor, feature 0: no backbone value for "
                                         f"interval {len(splits)} \\(the backbone list has "
                                         f"{len(splits)} entr"):
        tree.predict(above)


def test_the_files_that_still_fail_to_load(tmp_path, model_bytes):
    for data, message in [(b"\0" * 7, "io error: unexpected end of file"),
                          (model_bytes[:-1], "io error: unexpected end of file"),
                          (b"\1" + b"\0" * 7, "io error: unexpected end of file")]:
        path = tmp_path / "short.kav"
        path.write_bytes(data)
        with pytest.raises(ValueError, match="^Failed to deserialize KAV model: " + message):
            KAV.load(str(path))


# A model fitted on data with missing values: a version 2 file.
X_MISSING = X.copy()
X_MISSING[::4, 0] = np.nan
X_MISSING[1::5, 2] = np.nan


@pytest.fixture(scope="module")
def missing_model_bytes():
    run = TrainingRun(X_MISSING, Y, 2, n_trees=2, n_iter=4, max_bins=16, verbosity=0)
    run.run()
    return run.finish()[0]


def test_a_model_fitted_with_missing_values_is_version_2_and_round_trips(tmp_path,
                                                                          missing_model_bytes):
    assert missing_model_bytes[:HEADER] == MAGIC + struct.pack("<I", 2)
    path = tmp_path / "m.kav"
    path.write_bytes(missing_model_bytes)
    model = KAV.load(str(path))
    model.save(str(path))
    assert path.read_bytes() == missing_model_bytes
    assert np.all(np.isfinite(model.predict(X_MISSING)))


def cut_first_missing_list(data):
    """The first tree's missing-value intervals cut by the last feature's, with the length."""
    at = stage_layout(data)["missing"]
    n = struct.unpack_from("<Q", data, at)[0]
    return data[:at] + struct.pack("<Q", n - 1) + data[at + 8:at + 8 * n] + data[at + 8 + 8 * n:]


def with_u64(offset_of, value):
    def change(data):
        at = offset_of(data)
        return data[:at] + struct.pack("<Q", value) + data[at + 8:]
    return change


@pytest.mark.parametrize("damage, message", [
    (lambda data: data[:8], "io error: unexpected end of file"),
    (lambda data: data[:10], "io error: unexpected end of file"),
    (lambda data: data[:-3], "io error: unexpected end of file"),
    (lambda data: MAGIC + struct.pack("<I", 4) + data[HEADER:],
     "unsupported model file version 4, this build reads versions 1 to 3"),
    (lambda data: MAGIC + struct.pack("<I", 1) + data[HEADER:], "unsupported model file version 1"),
    (lambda data: data[:HEADER] + bytes(8), "a version 2 model without missing-value intervals"),
    (with_u64(lambda data: stage_layout(data)["missing"] + 8, 99),
     r"stage 0, tree 0, feature 0: missing-value interval 99 of \d+ intervals"),
    (cut_first_missing_list,
     r"stage 0, tree 0: 3 missing-value interval lists for 4 features"),
    (lambda data: data + b"\0", "trailing bytes: 1 after the model"),
])
def test_a_damaged_version_2_file_is_refused_naming_the_fault(tmp_path, missing_model_bytes,
                                                               damage, message):
    path = tmp_path / "damaged.kav"
    path.write_bytes(damage(missing_model_bytes))
    with pytest.raises(ValueError, match="^Failed to deserialize KAV model: .*" + message):
        KAV.load(str(path))


def test_eight_zero_bytes_are_the_empty_model(tmp_path):
    path = tmp_path / "empty.kav"
    path.write_bytes(b"\0" * 8)
    assert KAV.load(str(path)).predict(X).tolist() == [0.0] * len(X)


def with_infinite_features():
    x = X.copy()
    x[::3, 0] = np.inf  # gives infinite splits, repeated in the combined grids
    x[1::3, 1] = -np.inf
    x[:, 3] = np.where(x[:, 3] > 0.5, np.finfo(float).max, -np.finfo(float).max)
    return x


@pytest.mark.parametrize("x, y, options", [
    pytest.param(with_infinite_features(), Y, dict(n_iter=30), id="infinite features"),
    pytest.param(with_infinite_features(), Y, dict(split_strategy="best_split", n_iter=30),
                 id="infinite features, best split"),
    pytest.param(X, Y * 1e-300, {}, id="tiny target"),
    pytest.param(X, Y * 1e300, {}, id="huge target"),
    pytest.param(X * 1e-15, Y, {}, id="tied features"),
    pytest.param(X * 1e300, Y, {}, id="huge features"),
    pytest.param(X, np.exp(20 * X[:, 1]), dict(n_iter=80, split_strategy="best_split"),
                 id="steep target"),
    pytest.param(X, Y, dict(refinement_strategy="huber", tilt_rho=5.0, n_iter=50, epochs=8),
                 id="huber, strong tilt"),
    pytest.param(X[:, :0], Y, {}, id="no features"),
])
def test_every_model_the_fit_writes_loads_and_predicts_as_before(tmp_path, x, y, options):
    options = dict(epochs=3, verbosity=0) | options
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the scale and tie warnings of some of these fits
        model = KAV.fit(x, y, **options)[0]
    path = str(tmp_path / "m.kav")
    model.save(path)
    assert KAV.load(path).predict(x).tobytes() == model.predict(x).tobytes()


@pytest.mark.parametrize("path", sorted(REFERENCE_DIR.glob("*.kav")), ids=lambda p: p.stem)
def test_the_reference_models_load(path):
    # Version 1 files, written before missing values were learnt: NaN takes interval 0 of every
    # feature, as a value below every split does.
    assert not path.read_bytes().startswith(MAGIC)
    model = KAV.load(str(path))
    assert len(model.stage_predictors) > 0
    grid = model.stage_predictors[0].combined_grid_tensor
    lowest = [min(splits, default=0.0) - 1.0 for splits in grid.splits]
    assert model.predict(np.full((1, len(lowest)), np.nan)).tobytes() == \
        model.predict(np.array([lowest])).tobytes()
