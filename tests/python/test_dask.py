"""Fits whose trees run on a Dask cluster: the same bits as a local fit, and what happens when
a worker dies, a task raises or the client is gone."""

import os
import sys
import time

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")

import kav.dask  # noqa: E402
from kav import KAV  # noqa: E402
from kav._model_bytes import model_to_bytes  # noqa: E402
from kav._training import TrainingRun  # noqa: E402
from reference_fits import (  # noqa: E402
    _data, captured_stdout, console_digest, run_database_digest)

SMALL = dict(n=300, p=4, seed=11)
CONFIGURATIONS = {
    "random": dict(epochs=3, n_trees=3, n_iter=8),
    "best_split": dict(epochs=2, n_trees=2, n_iter=8, split_strategy="best_split"),
    "top_k": dict(epochs=2, n_trees=3, n_iter=8, split_strategy="top_k", top_k=3,
                  must_fill_all_k=False),
    "huber": dict(epochs=2, n_trees=3, n_iter=8, refinement_strategy="huber", tilt_rho=0.3),
    "bagged": dict(epochs=2, n_trees=5, n_iter=8, similarity_threshold=0.6, bagged=True),
}


def _cluster_client():
    cluster = distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                                       dashboard_address=":0")
    with cluster, distributed.Client(cluster) as dask_client:
        yield dask_client


@pytest.fixture(scope="module")
def client():
    yield from _cluster_client()


@pytest.fixture
def own_client():
    """A cluster of the test's own, for tests that kill workers: a worker that is slow to
    come back (a loaded machine, a sanitizer build) then cannot fail the tests after them."""
    yield from _cluster_client()


# Under the sanitizer run (the AddressSanitizer runtime preloaded into every process) a worker
# process restarted on a loaded machine has been seen never to rejoin; the plain run covers the
# tests that kill workers.
kills_workers = pytest.mark.skipif(
    bool(os.environ.get("KAV_SANITIZER_PRELOADED")),
    reason="restarted workers may not rejoin under the preloaded sanitizer runtime")


def scheduler_task_count(client):
    return client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks))


def wait_until_cluster_is_empty(client, timeout=10.0):
    deadline = time.monotonic() + timeout
    while scheduler_task_count(client) and time.monotonic() < deadline:
        time.sleep(0.05)
    return scheduler_task_count(client)


@pytest.mark.parametrize("name", CONFIGURATIONS)
def test_cluster_fit_is_the_local_fit(client, name):
    x, y = _data(**SMALL)
    params = CONFIGURATIONS[name]
    model, result = kav.dask.fit(x, y, client=client, verbosity=0, **params)
    reference, reference_result = KAV.fit(x, y, verbosity=0, **params)
    assert model_to_bytes(model) == model_to_bytes(reference)
    np.testing.assert_array_equal(result.residuals, reference_result.residuals)
    np.testing.assert_array_equal(result.y_hat, reference_result.y_hat)
    assert result.err == reference_result.err
    assert wait_until_cluster_is_empty(client) == 0


def test_cluster_fit_records_the_local_run_database_and_console(client, tmp_path):
    x, y = _data(n=200, p=3, seed=7)
    params = dict(epochs=2, n_trees=3, n_iter=5, similarity_threshold=0.5, verbosity=3)
    outputs = []
    for name, fit in (("local", KAV.fit), ("cluster", kav.dask.fit)):
        db = str(tmp_path / f"{name}.db")
        extra = {"client": client} if name == "cluster" else {}
        with captured_stdout() as out:
            model, _ = fit(x, y, visualdb=db, **params, **extra)
        outputs.append((model_to_bytes(model), run_database_digest(db),
                        console_digest(out[0].replace(db, "<db>"))))
        assert "Fitted tree grid" in out[0]  # the trees' own lines came back
    assert outputs[0] == outputs[1]


@pytest.mark.parametrize("name, max_bins, missing, subsample", [
    ("random", 16, False, None), ("best_split", 8, False, None), ("huber", 255, False, None),
    ("random", 16, True, None), ("bagged", 32, True, None), ("random", 32, True, 0.4)])
def test_binned_cluster_fit_is_the_local_binned_fit(client, name, max_bins, missing, subsample,
                                                    tmp_path):
    # The workers bin their copy of x with the seed the driver sends, and draw each tree's rows
    # from its seed: the same bins, trees, run database and console lines as a local binned
    # fit, with missing values and row subsampling as well.
    x, y = _data(**SMALL)
    if missing:
        x[np.random.default_rng(5).uniform(size=x.shape) < 0.2] = np.nan
    params = dict(CONFIGURATIONS[name], max_bins=max_bins, verbosity=3, subsample=subsample)
    outputs = []
    for where in ("local", "cluster"):
        db = str(tmp_path / f"{where}.db")
        with captured_stdout() as out:
            if where == "cluster":
                model, result = kav.dask.fit(x, y, client=client, visualdb=db, **params)
                model_bytes = model_to_bytes(model)
            else:
                args = dict(params)
                run = TrainingRun(x, y, args.pop("epochs"), visualdb=db, **args)
                run.run()
                model_bytes, *_ = run.finish()
        outputs.append((model_bytes, run_database_digest(db),
                        console_digest(out[0].replace(db, "<db>"))))
    assert outputs[0] == outputs[1]
    assert wait_until_cluster_is_empty(client) == 0


class KillWorkerOnce(distributed.WorkerPlugin):
    """Ends its worker's process abruptly when that worker starts one given tree; once."""

    def __init__(self, marker, key_suffix):
        self.marker = marker
        self.key_suffix = key_suffix

    def transition(self, key, start, finish, **kwargs):
        if finish != "executing" or not str(key).endswith(self.key_suffix):
            return
        if os.path.exists(self.marker):
            return
        open(self.marker, "w").close()
        os._exit(1)


@kills_workers
def test_an_epoch_whose_data_the_cluster_lost_is_fitted_again(own_client):
    # Once no task waits for them, Dask keeps one copy of the scattered x; losing the worker
    # that holds it loses x. A restart between epochs loses every copy.
    x, y = _data(**SMALL)
    params = dict(epochs=3, n_trees=3, n_iter=8, verbosity=0)
    run = TrainingRun(x, y, **params)

    def lose_the_data(_):
        own_client.restart(timeout=600)
        return False

    with kav.dask.tree_executor(own_client, x) as executor:
        run.run(executor, after_epoch=lose_the_data)
    reference, _ = KAV.fit(x, y, **params)
    assert run.finish()[0] == model_to_bytes(reference)


@kills_workers
def test_a_worker_lost_in_a_stage_changes_nothing(own_client, tmp_path):
    import cloudpickle

    cloudpickle.register_pickle_by_value(sys.modules[__name__])
    x, y = _data(**SMALL)
    params = dict(epochs=3, n_trees=4, n_iter=8, verbosity=0)
    marker = tmp_path / "killed"
    own_client.register_plugin(KillWorkerOnce(str(marker), "-1-2"), name="kill-once")
    try:
        model, _ = kav.dask.fit(x, y, client=own_client, **params)
    finally:
        own_client.unregister_worker_plugin("kill-once")
    assert marker.exists()
    reference, _ = KAV.fit(x, y, **params)
    assert model_to_bytes(model) == model_to_bytes(reference)


def test_a_failing_task_raises_the_local_error_and_leaves_nothing(client):
    x, y = _data(**SMALL)
    with pytest.raises(ValueError) as local:
        KAV.fit(np.where(x > 0.9, np.nan, x), y, 2, verbosity=0)
    run = TrainingRun(x, y, 2, n_trees=4, verbosity=0)
    # The workers hold an x with NaN, which their trees refuse as a local fit does.
    with kav.dask.tree_executor(client, np.where(x > 0.9, np.nan, x)) as executor:
        with pytest.raises(ValueError) as remote:
            run.run(executor)
    assert str(remote.value) == str(local.value)
    assert wait_until_cluster_is_empty(client) == 0


def test_an_interrupt_between_stages_leaves_nothing_on_the_cluster(client):
    x, y = _data(**SMALL)
    run = TrainingRun(x, y, 3, n_trees=3, verbosity=0)

    def interrupt(training_run):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        with kav.dask.tree_executor(client, x) as executor:
            run.run(executor, after_epoch=interrupt)
    assert run.epochs_done == 1
    assert wait_until_cluster_is_empty(client) == 0


def test_a_closed_client_fails_before_any_work(tmp_path):
    with distributed.Client(processes=False, n_workers=1, dashboard_address=":0") as closed:
        pass
    x, y = _data(n=50, p=3, seed=1)
    db = tmp_path / "never.db"
    with pytest.raises(RuntimeError, match="not running"):
        kav.dask.fit(x, y, 2, closed, visualdb=str(db))
    assert not db.exists()


@pytest.mark.parametrize("change, message", [
    (lambda x, y: (x, y, dict(similarity_threshold=1.0)), "similarity_threshold"),
    (lambda x, y: (x, np.where(np.arange(len(y)) == 3, np.nan, y), {}), "y is NaN in row 3"),
    (lambda x, y: (np.where(x > 0.9, np.nan, x), y, {}), "feature values must not be NaN"),
    (lambda x, y: (x, y, dict(n_trees=2**40)), "n_trees = 1099511627776 is too large"),
])
def test_bad_data_and_parameters_fail_before_any_work(client, change, message):
    x, y, options = change(*_data(n=50, p=3, seed=1))
    with pytest.raises(ValueError, match=message):
        kav.dask.fit(x, y, 2, client, **options)
    assert scheduler_task_count(client) == 0


def test_estimator_fits_its_trees_on_the_client(client):
    sklearn_base = pytest.importorskip("sklearn.base")
    import pickle

    from kav import KAVRegressor

    x, y = _data(n=400, p=4, seed=3)
    settings = dict(epochs=4, n_trees=3, n_iter=6, verbosity=0, early_stopping=True,
                    n_iter_no_change=2)
    local = KAVRegressor(**settings).fit(x, y)
    on_cluster = KAVRegressor(**settings, client=client).fit(x, y)
    assert model_to_bytes(on_cluster.model_) == model_to_bytes(local.model_)
    np.testing.assert_array_equal(on_cluster.validation_score_, local.validation_score_)
    assert wait_until_cluster_is_empty(client) == 0

    # A clone fits on the same cluster; a pickle leaves the connection behind.
    assert sklearn_base.clone(on_cluster).client is client
    assert pickle.loads(pickle.dumps(on_cluster)).client is None


def test_estimator_with_categories_fits_the_local_model_on_the_client(client):
    pd = pytest.importorskip("pandas")
    pytest.importorskip("sklearn")
    from kav import KAVRegressor

    x, y = _data(n=400, p=3, seed=4)
    frame = pd.DataFrame(x, columns=["a", "b", "c"]).assign(
        kind=pd.Categorical(np.array(list("pqrstu"))[(x[:, 0] * 6).astype(int)]))
    settings = dict(epochs=3, n_trees=3, n_iter=6, verbosity=0)
    local = KAVRegressor(**settings).fit(frame, y)
    on_cluster = KAVRegressor(**settings, client=client).fit(frame, y)
    assert model_to_bytes(on_cluster.model_) == model_to_bytes(local.model_)
    assert model_to_bytes(local.model_)[8] == 3


def test_estimator_lines_of_worker_trees_reach_sys_stdout(client):
    pytest.importorskip("sklearn")
    import contextlib
    import io

    from kav import KAVRegressor

    x, y = _data(n=300, p=4, seed=5)
    stream = io.StringIO()
    with captured_stdout() as on_fd, contextlib.redirect_stdout(stream):
        KAVRegressor(epochs=2, n_trees=3, n_iter=5, verbosity=3, client=client).fit(x, y)
    assert on_fd == [""]
    printed = stream.getvalue()
    assert printed.count("[kav::stage_predictor::fitter] [DEBUG] Fitted tree grid") == 2 * 3
    assert printed.count("epochs done") == 2


def test_the_documented_example_runs_as_a_script(tmp_path):
    import re
    import subprocess
    from pathlib import Path

    guide = Path(__file__).resolve().parents[2] / "docs" / "user_guide" / "dask.md"
    [example] = [block for block in re.findall(r"```\{code-cell\} python\n(.*?)```",
                                               guide.read_text(), re.S)
                 if "kav.dask.fit(" in block]
    script = tmp_path / "fit_on_dask.py"
    script.write_text(example)
    result = subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                            timeout=300, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert float(result.stdout.splitlines()[-1]) > 0


@pytest.mark.parametrize("max_bins", [None, 32])
def test_weighted_cluster_fit_is_the_local_weighted_fit(client, max_bins):
    x, y = _data(**SMALL)
    w = np.random.default_rng(3).uniform(0.0, 2.0, size=len(y))
    w[::9] = 0.0
    params = dict(CONFIGURATIONS["random"], max_bins=max_bins, verbosity=0)
    model, result = kav.dask.fit(x, y, client=client, sample_weight=w, **params)
    run = TrainingRun(x, y, sample_weight=w, **params)
    run.run()
    model_bytes, err, residuals, _ = run.finish()
    assert model_to_bytes(model) == model_bytes
    assert result.err == err
    np.testing.assert_array_equal(result.residuals, residuals)


@pytest.mark.parametrize("classes", [2, 3])
def test_cluster_fit_of_a_classifier_is_the_local_fit(client, classes):
    # The trees of every class's raw score, each with the epoch's own weights, run on the
    # cluster and give the pool's model.
    pytest.importorskip("sklearn")
    from kav import KAVClassifier

    x, y = _data(**SMALL)
    labels = np.digitize(y, np.quantile(y, np.linspace(0, 1, classes + 1)[1:-1]))
    weights = np.random.default_rng(5).uniform(0.5, 2.0, len(y))
    params = dict(epochs=3, n_trees=3, n_iter=8, class_weight="balanced", early_stopping=True)
    local = KAVClassifier(**params).fit(x, labels, sample_weight=weights)
    remote = KAVClassifier(client=client, **params).fit(x, labels, sample_weight=weights)
    assert ([model_to_bytes(model) for model in remote.models_]
            == [model_to_bytes(model) for model in local.models_])
    np.testing.assert_array_equal(remote.validation_score_, local.validation_score_)
    assert wait_until_cluster_is_empty(client) == 0


def test_kav_dask_fit_of_two_classes_is_the_run_of_one_raw_score(client):
    x, y = _data(**SMALL)
    labels = (y > np.median(y)).astype(float)
    params = dict(epochs=2, n_trees=2, n_iter=6, alpha=1.0, loss="log_loss", max_bins=64,
                  verbosity=0)
    model, result = kav.dask.fit(x, labels, client=client, **params)
    run = TrainingRun(x, labels, **params)
    run.run()
    assert model_to_bytes(model) == run.model_bytes() and result.err == run.training_error
    with pytest.raises(ValueError, match="fit of 3 classes has one per class"):
        kav.dask.fit(x, np.minimum(labels * 2, 2), client=client, **dict(params, n_classes=3))
