"""The module frame: registration, classes, binding and conversion rules, exception mapping.

Binding and conversion are checked through the probe (see conftest.py), whose methods are bound
to the module's real parameter tables and report the converted arguments.
"""

import inspect
import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import kav
from kav import _kavcore

CLASSES = ["GridTensor", "FitResult", "StagePredictor", "KAV"]

KAV_FIT_SIGNATURE = (
    '($cls, x, y, epochs, decay=1.0, n_trees=10, n_iter=10, split_try=10, '
    'colsample_bytree=0.8, alpha=0.0, complexity_penalty=0.0, min_split_loss=0.0, '
    'min_interval_samples=1, refinement_strategy="l2", prior_sample_size=0.0, '
    'update_clamp=..., tilt_tau=0.01, tilt_rho=0.0, split_strategy="random", top_k=10, '
    'must_fill_all_k=True, similarity_threshold=0.0, bagged=False, seed=42, verbosity=1, '
    'visualdb=None)'
)


def run_python(code):
    """Runs code in a fresh interpreter that imports this same kav package."""
    package_parent = str(pathlib.Path(kav.__file__).resolve().parents[1])
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [package_parent, env.get("PYTHONPATH")]))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=env)


# ---- module and classes -----------------------------------------------------------------------

def test_module_registers_the_classes_in_order_and_nothing_callable():
    assert _kavcore.__name__.rpartition(".")[2] == "_kavcore"
    assert _kavcore.__doc__ == ""
    public = [name for name in vars(_kavcore) if not name.startswith("__")]
    assert public == CLASSES + ["InternalError"]
    for name in CLASSES + ["InternalError"]:
        assert getattr(kav, name) is getattr(_kavcore, name)


@pytest.mark.parametrize("name", CLASSES)
def test_class_shape(name):
    cls = getattr(_kavcore, name)
    assert cls.__bases__ == (object,)
    assert cls.__doc__ == ""
    assert cls.__module__ == "_kavcore"
    assert cls.__dictoffset__ == 0 and cls.__weakrefoffset__ == 0
    with pytest.raises(TypeError, match=rf"^cannot create '_kavcore\.{name}' instances$"):
        cls()
    with pytest.raises(TypeError):
        object.__new__(cls)
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (cls,), {})


def test_internal_error_is_a_base_exception_outside_exception():
    assert kav.InternalError.__bases__ == (BaseException,)
    assert not issubclass(kav.InternalError, Exception)


def test_import_does_not_touch_numpy():
    result = run_python("""
        import sys
        import kav
        assert "numpy" not in sys.modules, "numpy imported"
    """)
    assert result.returncode == 0, result.stderr


def test_second_interpreter_cannot_import():
    result = run_python("""
        import kav._kavcore
        try:
            import _interpreters as interpreters
        except ImportError:
            import _xxsubinterpreters as interpreters
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import kav._kavcore")
        except Exception as error:
            print(error)
        else:
            print("imported")
    """)
    if "No module named '_xxsubinterpreters'" in result.stderr:
        pytest.skip("this Python offers no sub-interpreters")
    assert result.returncode == 0, result.stderr
    assert "ImportError" in result.stdout and "interpreter" in result.stdout


# ---- signatures -------------------------------------------------------------------------------

def test_text_signatures_and_docstrings(probe):
    assert _kavcore.GridTensor.fit.__text_signature__ == (
        "($cls, x, y, n_iter, split_try, colsample_bytree, complexity_penalty=0.0, seed=42)")
    assert _kavcore.GridTensor.fit.__doc__ is None
    assert _kavcore.GridTensor.predict.__text_signature__ == "($self, x)"
    assert probe.Probe.fit.__text_signature__ == KAV_FIT_SIGNATURE
    assert probe.Probe.save.__doc__ == (
        "Save the KAV model to a binary file (preserves exact floating point values).\n\n"
        "**Note**: Binary format is same-version-only. Models saved with one version of kav-py\n"
        "may not load with a different version due to schema changes. For portability across\n"
        "versions, consider exporting model parameters or predictions instead.")


def test_inspect_reads_the_signatures(probe):
    fit = inspect.signature(_kavcore.GridTensor.fit)
    assert list(fit.parameters) == ["x", "y", "n_iter", "split_try", "colsample_bytree",
                                    "complexity_penalty", "seed"]
    assert fit.parameters["seed"].default == 42
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in fit.parameters.values())
    kav_fit = inspect.signature(probe.Probe.fit).parameters
    assert len(kav_fit) == 25
    assert kav_fit["refinement_strategy"].default == "l2"
    assert kav_fit["update_clamp"].default is Ellipsis
    assert kav_fit["visualdb"].default is None
    assert kav_fit["must_fill_all_k"].default is True
    assert list(inspect.signature(_kavcore.GridTensor.predict).parameters) == ["self", "x"]


# ---- argument binding -------------------------------------------------------------------------

X = np.arange(6.0).reshape(3, 2)
Y = np.arange(3.0)


def binding_cases(probe):
    fit = probe.Probe.fit
    grid_fit = _kavcore.GridTensor.fit
    return [
        (lambda: fit(X, Y, 1, *range(23)),
         "KAV.fit() takes from 3 to 25 positional arguments but 26 were given"),
        (lambda: grid_fit(X, Y, 1, 1, 1.0, 0.0, 1, 2),
         "GridTensor.fit() takes from 5 to 7 positional arguments but 8 were given"),
        (lambda: probe.Probe.load("a", "b"),
         "KAV.load() takes 1 positional argument but 2 were given"),
        (lambda: probe.Probe.make(1), "Probe.make() takes 0 positional arguments but 1 was given"),
        (lambda: fit(X, Y), "KAV.fit() missing 1 required positional argument: 'epochs'"),
        (lambda: fit(X), "KAV.fit() missing 2 required positional arguments: 'y' and 'epochs'"),
        (lambda: fit(),
         "KAV.fit() missing 3 required positional arguments: 'x', 'y', and 'epochs'"),
        (lambda: fit(X, Y, 1, n_tree=3), "KAV.fit() got an unexpected keyword argument 'n_tree'"),
        (lambda: fit(X, Y, 1, x=X), "KAV.fit() got multiple values for argument 'x'"),
        # duplicates are reported before a surplus of positional arguments, as Python does
        (lambda: probe.Probe.load("a", "b", path="c"),
         "KAV.load() got multiple values for argument 'path'"),
        (lambda: fit(X, Y, 1, **{"decay": 1.0, "bogus": 1}),
         "KAV.fit() got an unexpected keyword argument 'bogus'"),
    ]


def test_binding_errors_follow_python(probe):
    for call, message in binding_cases(probe):
        with pytest.raises(TypeError) as caught:
            call()
        assert str(caught.value) == message


def test_keywords_bind_in_any_order_and_defaults_fill_the_rest(probe):
    got = probe.Probe.fit(epochs=4, y=Y, x=X, verbosity=3, visualdb="run.db")
    assert got["epochs"] == 4 and got["verbosity"] == 3 and got["visualdb"] == "run.db"
    assert got["x"] == ("matrix", 3, 2, X.tolist())
    assert got["y"][3] == Y.tolist()
    assert got["update_clamp"] == float("inf")
    assert (got["decay"], got["n_trees"], got["colsample_bytree"], got["tilt_tau"]) == \
        (1.0, 10, 0.8, 0.01)
    assert (got["refinement_strategy"], got["split_strategy"]) == ("l2", "random")
    assert (got["must_fill_all_k"], got["bagged"], got["seed"]) == (True, False, 42)


# ---- argument conversion ----------------------------------------------------------------------

class Index:
    """An integer-like object: only __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Real:
    def __float__(self):
        return 0.25


ACCEPTED = [
    # (argument, value, converted)
    ("n_trees", 0, 0),
    ("n_trees", 2**64 - 1, 2**64 - 1),
    ("n_trees", np.int64(7), 7),
    ("n_trees", Index(5), 5),
    ("verbosity", 0, 0),
    ("verbosity", 255, 255),
    ("verbosity", np.uint8(4), 4),
    ("decay", 2, 2.0),
    ("decay", np.float32(0.5), 0.5),
    ("decay", Real(), 0.25),
    ("decay", float("nan"), "nan"),
    ("bagged", True, True),
    ("bagged", np.bool_(True), True),
    ("must_fill_all_k", np.bool_(False), False),
    ("split_strategy", "Random", "Random"),
    ("split_strategy", "", ""),
    ("visualdb", None, None),
    ("visualdb", "runs.db", "runs.db"),
]


@pytest.mark.parametrize("name,value,expected", ACCEPTED)
def test_accepted_values(probe, name, value, expected):
    got = probe.Probe.fit(**{"x": X, "y": Y, "epochs": 1, name: value})[name]
    if expected == "nan":
        assert np.isnan(got)
    else:
        assert got == expected and type(got) is type(expected)


REJECTED = [
    # (argument, value, exception, message or None when only the prefix is fixed)
    ("x", [[1.0, 2.0]], TypeError,
     "'list' object cannot be converted to a 2-dimensional float64 array"),
    ("x", X.astype(np.float32), TypeError,
     "2-dimensional float32 array cannot be converted to a 2-dimensional float64 array"),
    ("x", X.astype(np.int64), TypeError, None),
    ("x", Y, TypeError,
     "1-dimensional float64 array cannot be converted to a 2-dimensional float64 array"),
    ("x", X.astype(">f8"), TypeError, None),
    ("y", X, TypeError, None),
    ("y", (1.0, 2.0, 3.0), TypeError, None),
    ("epochs", 2.0, TypeError, "'float' object cannot be interpreted as an integer"),
    ("n_trees", 2.0, TypeError, "'float' object cannot be interpreted as an integer"),
    ("n_trees", "3", TypeError, None),
    ("n_trees", None, TypeError, None),
    ("n_trees", -1, OverflowError, None),
    ("seed", 2**64, OverflowError, None),
    ("verbosity", 256, OverflowError, "out of range integral type conversion attempted"),
    ("verbosity", -1, OverflowError, "out of range integral type conversion attempted"),
    ("verbosity", 2**80, OverflowError, "out of range integral type conversion attempted"),
    ("verbosity", 1.0, TypeError, None),
    ("decay", None, TypeError, None),
    ("decay", "1.0", TypeError, None),
    ("bagged", 1, TypeError, "must be bool, not int"),
    ("bagged", 0, TypeError, None),
    ("bagged", None, TypeError, None),
    ("bagged", np.array([True]), TypeError, None),
    ("split_strategy", b"random", TypeError, "must be str, not bytes"),
    ("split_strategy", None, TypeError, None),
    ("visualdb", pathlib.Path("runs.db"), TypeError, None),
    ("visualdb", 1, TypeError, "must be str or None, not int"),
]


@pytest.mark.parametrize("name,value,error,message", REJECTED)
def test_rejected_values(probe, name, value, error, message):
    with pytest.raises(error) as caught:
        probe.Probe.fit(**{"x": X, "y": Y, "epochs": 1, name: value})
    text = str(caught.value)
    if error is TypeError:
        # re-raised under the argument's name, the original kept as the cause
        assert text.startswith(f"argument '{name}': ")
        assert isinstance(caught.value.__cause__, TypeError)
        assert str(caught.value.__cause__) == text[len(f"argument '{name}': "):]
    else:
        # any other conversion error passes through unchanged
        assert not text.startswith("argument")
    if message is not None:
        assert text.endswith(message)


def test_conversion_stops_at_the_first_argument_in_signature_order(probe):
    with pytest.raises(TypeError, match="^argument 'x'"):
        probe.Probe.fit([[1.0]], Y, -1)
    with pytest.raises(OverflowError):
        probe.Probe.fit(X, Y, -1, bagged=1)


def test_arrays_are_read_in_place_with_their_strides(probe):
    base = np.arange(24.0).reshape(4, 6)
    for x in (np.asfortranarray(base), base[::2, ::-3], base[:, 1:2], base[:0]):
        got = probe.Probe.fit(x, Y, 1)["x"]
        assert got == ("matrix", x.shape[0], x.shape[1], x.tolist())
    long = np.arange(10.0)
    kind, size, stride, values = probe.Probe.fit(X, long[::-3], 1)["y"]
    assert (size, stride, values) == (4, -24, long[::-3].tolist())
    # not a copy: the view points at the caller's memory
    assert probe.Probe.fit(X, long[2:5], 1)["y"][2] == 8


def test_subclasses_of_ndarray_and_unaligned_data_are_accepted(probe):
    class Sub(np.ndarray):
        pass

    assert probe.Probe.fit(X.view(Sub), Y, 1)["x"][3] == X.tolist()
    raw = np.zeros(3 * 8 + 1, dtype=np.uint8)
    unaligned = raw[1:].view(np.float64)
    unaligned[:] = [1.5, -2.0, 3.25]
    assert not unaligned.flags.aligned
    assert probe.Probe.fit(X, unaligned, 1)["y"][3] == [1.5, -2.0, 3.25]


def test_other_conversion_kinds(probe):
    model = probe.Probe.make()
    assert model.compute_combined_feature_importance(X)["gamma"] is None
    assert model.compute_combined_feature_importance(X, gamma=2)["gamma"] == 2.0
    with pytest.raises(TypeError, match="^argument 'gamma': "):
        model.compute_combined_feature_importance(X, "1")
    pdf = model.compute_partial_dependence_function
    for indices, expected in [([0, 2], [0, 2]), ((1,), [1]), (np.array([3, 1]), [3, 1]),
                              (range(2), [0, 1]), ([], [])]:
        assert pdf(indices, X, X)["fixed_indices"] == expected
    for bad in ["01", 5, {0: 1}, [1.5], [None]]:
        with pytest.raises(TypeError) as caught:
            pdf(bad, X, X)
        assert str(caught.value).startswith("argument 'fixed_indices': ")
    with pytest.raises(OverflowError):
        pdf([0, -1], X, X)
    assert model.compute_ice_curves(X, 1, Y, X)["x_range"][3] == Y.tolist()
    with pytest.raises(TypeError, match="^argument 'path': "):
        probe.Probe.load(pathlib.Path("model.bin"))


# ---- exception mapping ------------------------------------------------------------------------

def test_failures_become_their_python_exceptions(probe):
    fail = probe.Probe.fail
    with pytest.raises(ValueError, match="^bad value$"):
        fail("value")
    with pytest.raises(IOError, match="^Failed to read from file nowhere: No such file$"):
        fail("io")
    for kind, message in [
        ("internal", "Cannot aggregate empty grid list"),
        ("std", "vector::_M_range_check"),
        ("unknown", "unknown C++ exception"),
        ("wrong_type", "Probe.fail(): argument kind read as the wrong type"),
        ("silent_null", "a Python API call failed without an exception"),
    ]:
        with pytest.raises(probe.InternalError) as caught:
            try:
                fail(kind)
            except Exception:  # must not catch it
                pytest.fail("internal error caught as Exception")
        assert caught.value.args == (message,)
    assert fail("none") is None
