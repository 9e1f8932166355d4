"""KAVRegressor as a scikit-learn user meets it: progress lines through sys.stdout, parameters
checked by name, other libraries' names answered, columns that are not numbers refused, and
threadpoolctl's limit honoured."""

import contextlib
import inspect
import io
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

pytest.importorskip("sklearn")

from sklearn.base import clone  # noqa: E402
from sklearn.exceptions import ConvergenceWarning  # noqa: E402
from sklearn.utils._param_validation import InvalidParameterError  # noqa: E402
from sklearn.utils.estimator_checks import check_param_validation  # noqa: E402

from kav import KAV, KAVRegressor  # noqa: E402
from reference_fits import captured_stdout  # noqa: E402

SMALL = dict(epochs=3, n_trees=3, n_iter=6)


def friedman(n, seed=0, p=5):
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(n, p))
    y = (10 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20 * (x[:, 2] - 0.5) ** 2 + 10 * x[:, 3]
         + rng.normal(size=n))
    return x, y


@pytest.fixture(scope="module")
def data():
    return friedman(300)


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


class ThreadRecordingStream(io.StringIO):
    """A stdout that notes the thread of every write."""

    def __init__(self):
        super().__init__()
        self.threads = set()

    def write(self, text):
        self.threads.add(threading.get_ident())
        return super().write(text)


def fit_printing(estimator, x, y):
    """(what the fit wrote to sys.stdout, what it wrote to file descriptor 1)."""
    stream = io.StringIO()
    with captured_stdout() as fd_output, contextlib.redirect_stdout(stream):
        estimator.fit(x, y)
    return stream.getvalue(), fd_output[0]


# ---- progress lines ---------------------------------------------------------------------------

def test_quiet_by_default_and_one_line_per_epoch_at_verbosity_1(data):
    x, y = data
    assert fit_printing(KAVRegressor(**SMALL), x, y) == ("", "")
    printed, on_fd = fit_printing(KAVRegressor(verbosity=1, **SMALL), x, y)
    assert on_fd == ""
    lines = printed.splitlines()
    assert len(lines) == SMALL["epochs"]
    for k, line in enumerate(lines, start=1):
        assert line.startswith(f"[kav::estimator] [INFO] {k} of 3 epochs done: training error ")
        assert line.endswith(" s")
    # The last epoch's training error is the fit's.
    quiet = KAVRegressor(**SMALL).fit(x, y)
    assert f"training error {quiet.fit_result_.err:.6g}," in lines[-1]


def test_the_fit_lines_reach_sys_stdout_as_kav_fit_prints_them(data):
    x, y = data
    y = y / np.std(y)  # a unit spread: the estimator fits y itself, as KAV.fit does
    params = dict(SMALL, decay=1.0, alpha_per_sample=0.0, early_stopping=False, seed=4,
                  max_bins=None)
    estimator = KAVRegressor(verbosity=2, **params)
    printed, on_fd = fit_printing(estimator, x, y)
    assert on_fd == ""
    own = [line for line in printed.splitlines() if line.startswith("[kav::estimator]")]
    fit_lines = [line for line in printed.splitlines() if line not in own]
    estimator_only = ("alpha_per_sample", "early_stopping", "validation_fraction",
                      "n_iter_no_change", "tol", "client", "verbosity", "max_bins",
                      "subsample", "categorical_features")
    fit_params = {k: v for k, v in estimator.get_params().items() if k not in estimator_only}
    with captured_stdout() as kav_fit_output:
        KAV.fit(x, y, verbosity=1, **fit_params)
    assert sorted(fit_lines) == sorted(kav_fit_output[0].splitlines())
    assert len(own) == SMALL["epochs"]
    # Level 3 adds the debug lines of every tree, fitted on the worker threads.
    printed, on_fd = fit_printing(KAVRegressor(verbosity=3, **params), x, y)
    assert on_fd == "" and printed.count("[DEBUG] Fitted tree grid") == 3 * 3


def test_the_lines_come_from_the_thread_that_runs_the_fit(data):
    x, y = data
    stream = ThreadRecordingStream()
    done = []

    def fit():
        done.append(KAVRegressor(verbosity=2, **SMALL).fit(x, y))

    with contextlib.redirect_stdout(stream):
        worker = threading.Thread(target=fit)
        worker.start()
        worker.join()
    assert done and stream.threads == {worker.ident}
    assert stream.getvalue().count("epochs done") == SMALL["epochs"]


def test_progress_with_early_stopping_shows_the_validation_error_and_the_stop(data):
    x, y = data
    estimator = KAVRegressor(epochs=30, n_trees=2, n_iter=4, early_stopping=True,
                             n_iter_no_change=1, tol=1e9, verbosity=1)
    with pytest.warns(ConvergenceWarning, match="kept the model before the first epoch"):
        printed, _ = fit_printing(estimator, x, y)
    lines = printed.splitlines()
    # tol is far above any gain: the first epoch does not count as one, and training stops.
    assert len(lines) == 2 and estimator.n_epochs_ == 0
    assert ", validation error " in lines[0]
    assert lines[1].startswith("[kav::estimator] [INFO] Early stopping after epoch 1 of 30: "
                               "no improvement in the last 1; the model of epoch 0 is kept")


def test_the_last_line_names_the_epoch_early_stopping_keeps_when_every_epoch_ran(data):
    x, y = data
    # As with the defaults (epochs 10, n_iter_no_change 10): early stopping cannot stop the fit,
    # only select its best epoch, and the last line says which and why.
    estimator = KAVRegressor(epochs=3, n_trees=2, n_iter=4, early_stopping=True,
                             n_iter_no_change=3, verbosity=1)
    lines = fit_printing(estimator, x, y)[0].splitlines()
    assert len(lines) == 4 and all("epochs done" in line for line in lines[:3])
    best = -estimator.validation_score_[estimator.n_epochs_]
    assert lines[3] == (
        "[kav::estimator] [INFO] All 3 epochs trained, as early stopping stops only after "
        "n_iter_no_change=3 epochs without improvement; it selects the best epoch: the model "
        f"of epoch {estimator.n_epochs_} is kept (validation error {best:.6g})")


def test_verbosity_does_not_change_the_model(data):
    x, y = data
    predictions = [bits(KAVRegressor(verbosity=v, **SMALL).fit(x, y).predict(x))
                   for v in range(4)]
    for other in predictions[1:]:
        assert np.array_equal(predictions[0], other)


# ---- parameters checked by name ---------------------------------------------------------------

def test_every_parameter_has_a_constraint_and_an_informative_error():
    # scikit-learn's own check: a constraint per constructor parameter, and fit refusing a
    # value of the wrong type or out of range with an InvalidParameterError that names it.
    check_param_validation("KAVRegressor", KAVRegressor(epochs=1, n_trees=1, n_iter=1))


@pytest.mark.parametrize("name, value, allowed", [
    ("alpha", -1e6, "a float in the range [0.0, inf)"),
    ("alpha", np.inf, "a float in the range [0.0, inf)"),
    ("tilt_tau", -1, "a float in the range [0.0, inf)"),
    ("tilt_rho", -0.5, "a float in the range [0.0, inf)"),
    ("min_split_loss", -1e-3, "a float in the range [0.0, inf)"),
    ("alpha_per_sample", -1e-5, "a float in the range [0.0, inf)"),
    ("epochs", -1, "an int in the range [0, inf)"),
    ("n_trees", 0, "an int in the range [1, inf)"),
    ("n_iter", 0, "an int in the range [1, inf)"),
    ("split_try", 0, "an int in the range [1, inf)"),
    ("min_interval_samples", 0, "an int in the range [1, inf)"),
    ("top_k", 0, "an int in the range [1, inf)"),
    ("seed", -1, "an int in the range [0, 18446744073709551615]"),
    ("seed", 2**64, "an int in the range [0, 18446744073709551615]"),
    ("verbosity", -1, "an int in the range [0, 3]"),
    ("verbosity", 4, "an int in the range [0, 3]"),
    ("n_trees", True, "an int in the range [1, inf)"),
    ("colsample_bytree", 0.0, "a float in the range (0.0, 1.0]"),
    ("similarity_threshold", 1.0, "a float in the range [0.0, 1.0)"),
    ("split_strategy", "Random", "a str among"),
])
def test_out_of_range_values_are_refused_by_name(data, name, value, allowed):
    estimator = KAVRegressor(**dict(SMALL, **{name: value}))
    with pytest.raises(InvalidParameterError) as caught:
        estimator.fit(*data)
    message = str(caught.value)
    assert message.startswith(f"The '{name}' parameter of KAVRegressor must be ")
    assert allowed in message
    assert isinstance(caught.value, ValueError)


@pytest.mark.parametrize("name, ours", [
    ("random_state", "use seed"),
    ("n_estimators", "use epochs"),
    ("max_iter", "use epochs"),
    ("verbose", "use verbosity"),
    ("learning_rate", "no parameter of KAVRegressor does that"),
    ("n_jobs", "threadpoolctl.threadpool_limits"),
])
def test_other_libraries_names_are_answered_with_ours(name, ours):
    with pytest.raises(TypeError) as caught:
        KAVRegressor(epochs=3, **{name: 1})
    assert str(caught.value).startswith(
        f"KAVRegressor() got an unexpected keyword argument '{name}': ")
    assert ours in str(caught.value)
    with pytest.raises(ValueError, match=f"set_params\\(\\) got an unexpected keyword argument "
                                         f"'{name}': .*{ours.split()[-1]}"):
        KAVRegressor().set_params(**{name: 1})


def test_refusing_names_keeps_scikit_learn_conventions():
    with pytest.raises(TypeError, match="^KAVRegressor\\(\\) got an unexpected keyword "
                                        "argument 'colour'$"):
        KAVRegressor(colour=1)
    assert "other" not in inspect.signature(KAVRegressor).parameters
    estimator = KAVRegressor(epochs=4, seed=9)
    params = estimator.get_params()
    assert "other" not in params and params["epochs"] == 4
    assert clone(estimator).get_params() == params
    assert estimator.set_params(seed=3).seed == 3


# ---- columns that are not numbers -------------------------------------------------------------

def pandas_frame(x):
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame(x, columns=[f"f{j}" for j in range(x.shape[1])])
    frame["colour"] = np.where(x[:, 0] > 0.5, "red", "blue")
    frame["cut"] = pd.Categorical(np.where(x[:, 1] > 0.5, "Good", "Fair"))
    return frame


def test_text_and_category_columns_are_named_with_the_encoder_to_use(data):
    x, y = data
    with pytest.raises(ValueError) as caught:
        KAVRegressor(**SMALL, categorical_features=None).fit(pandas_frame(x), y)
    message = str(caught.value)
    assert "these columns are not: 'colour' (" in message and "'cut' (category)" in message
    assert "KAVRegressor(categorical_features=['colour', 'cut'])" in message
    assert "OrdinalEncoder(), ['colour', 'cut']" in message
    assert "make_column_transformer" in message and "'f0'" not in message
    # By default the category column is fitted as categories; the text column is refused.
    with pytest.raises(ValueError, match=r"not: 'colour' \([^)]*\); fit them as categories"):
        KAVRegressor(**SMALL).fit(pandas_frame(x), y)


def test_polars_and_array_columns_are_named(data):
    x, y = data
    pl = pytest.importorskip("polars")
    frame = pl.DataFrame(x, schema=[f"f{j}" for j in range(5)]).with_columns(
        pl.lit("a").alias("label"), pl.lit("b").cast(pl.Categorical).alias("kind"),
        pl.lit(True).alias("flag"))
    with pytest.raises(ValueError, match=r"not: 'label' \(String\), 'kind' \(Categorical"):
        KAVRegressor(**SMALL, categorical_features=None).fit(frame, y)
    with pytest.raises(ValueError, match=r"not: 'label' \(String\); fit them"):
        KAVRegressor(**SMALL).fit(frame, y)
    mixed = x.astype(object)
    mixed[7, 2] = "seven"
    with pytest.raises(ValueError, match=r"these columns are not: 2 \(object\); fit them as "
                                         r"categories with KAVRegressor\(categorical_features="
                                         r"\[2\]\), or encode"):
        KAVRegressor(**SMALL).fit(mixed, y)


def test_prediction_refuses_them_too_and_the_readme_encoding_works(data):
    pytest.importorskip("pandas")
    from sklearn.compose import make_column_transformer
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import OrdinalEncoder

    x, y = data
    frame = pandas_frame(x)
    numeric = KAVRegressor(**SMALL).fit(frame.drop(columns=["colour", "cut"]), y)
    with pytest.raises(ValueError, match="these columns are not: 'colour'"):
        numeric.predict(frame.drop(columns=["cut"]))
    encode = make_column_transformer((OrdinalEncoder(), ["colour", "cut"]),
                                     remainder="passthrough")
    model = make_pipeline(encode, KAVRegressor(**SMALL)).fit(frame, y)
    assert model[-1].n_features_in_ == 7
    # The encoder's mapping is learnt once: a frame whose categories come in another order
    # gets the same codes.
    shuffled = frame.iloc[::-1].copy()
    shuffled["cut"] = shuffled["cut"].cat.reorder_categories(["Good", "Fair"])
    np.testing.assert_array_equal(model.predict(shuffled), model.predict(frame)[::-1])


# ---- threads ----------------------------------------------------------------------------------

THREADS_SCRIPT = textwrap.dedent("""
    import os, sys
    import numpy as np
    from threadpoolctl import threadpool_limits
    from kav import KAVRegressor

    def threads():
        return len(os.listdir("/proc/self/task"))

    rng = np.random.default_rng(0)
    x = rng.uniform(size=(400, 4))
    y = x[:, 0] * 3 + x[:, 1]
    before = threads()
    estimator = KAVRegressor(epochs=2, n_trees=4, n_iter=5)
    if sys.argv[1] == "limited":
        with threadpool_limits(1):
            estimator.fit(x, y)
    else:
        estimator.fit(x, y)
    print(threads() - before)
""")


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="counts threads in /proc")
def test_threadpool_limits_runs_the_fit_on_one_thread():
    pytest.importorskip("threadpoolctl")
    # OpenMP starts its pool's threads at the first parallel section and keeps them: a fit on
    # a pool of 4 leaves 3 more threads in the process, a fit limited to 1 none.
    env = dict(os.environ, OMP_NUM_THREADS="4", OPENBLAS_NUM_THREADS="1")
    started = {}
    for mode in ("limited", "free"):
        result = subprocess.run([sys.executable, "-c", THREADS_SCRIPT, mode], env=env,
                                capture_output=True, text=True, check=True)
        started[mode] = int(result.stdout)
    assert started == {"limited": 0, "free": 3}
