"""kav._training: a boosted fit driven epoch by epoch, with its trees fitted by the caller's
executor, and the worker side of those trees."""

import pickle
import sys

import numpy as np
import pytest

from kav import KAV
from kav._model_bytes import model_to_bytes
from kav._training import TrainingRun, TreeData
from reference_fits import _data

PARAMS = dict(n_trees=3, n_iter=6, similarity_threshold=0.4, verbosity=0)


@pytest.fixture(scope="module")
def data():
    return _data(n=200, p=4, seed=3)


def fitted_bytes(x, y, epochs):
    model, _ = KAV.fit(x, y, epochs, **PARAMS)
    return model_to_bytes(model)


def in_process_executor(x, log=None):
    """Fits every tree as a worker would, from a pickled copy of x."""
    worker_data = pickle.loads(pickle.dumps(TreeData(x)))

    def executor(tasks):
        if log is not None:
            log.append((tasks.epoch, list(tasks.seeds), tasks.residual.copy()))
        return [worker_data.fit_tree(tasks.residual, tasks.tree_params, tree, seed)
                for tree, seed in enumerate(tasks.seeds)]

    return executor


def test_an_executor_of_worker_trees_gives_the_local_fit(data):
    x, y = data
    log = []
    run = TrainingRun(x, y, 3, **PARAMS)
    run.run(in_process_executor(x, log))
    assert run.done and run.epochs_done == 3
    model, err, residuals, y_hat = run.finish()
    reference, result = KAV.fit(x, y, 3, **PARAMS)
    assert model == model_to_bytes(reference)
    assert err == result.err
    np.testing.assert_array_equal(residuals, result.residuals)
    np.testing.assert_array_equal(y_hat, result.y_hat)
    assert [epoch for epoch, _, _ in log] == [0, 1, 2]
    assert all(len(seeds) == 3 for _, seeds, _ in log)
    np.testing.assert_array_equal(log[0][2], y)  # the first epoch fits the target itself


def test_the_model_after_each_epoch_is_the_shorter_fit(data):
    x, y = data
    held_out = x[::4] * 0.9 + 0.05
    snapshots = []

    def after_epoch(run):
        snapshots.append((run.model_bytes(), run.predict(x)))
        # The kept parts of every stage give predict()'s bits without evaluating the stages.
        np.testing.assert_array_equal(run.held_out_prediction(), run.predict(held_out))
        return run.epochs_done == 2

    run = TrainingRun(x, y, 3, **PARAMS, held_out=held_out)
    np.testing.assert_array_equal(run.held_out_prediction(), np.zeros(len(held_out)))
    run.run(after_epoch=after_epoch)
    assert run.epochs_done == 2 and not run.done
    for epochs, (model, prediction) in enumerate(snapshots, start=1):
        assert model == fitted_bytes(x, y, epochs)
        reference, _ = KAV.fit(x, y, epochs, **PARAMS)
        np.testing.assert_array_equal(prediction, reference.predict(x))
    run.run()  # goes on where it stopped
    # The model after each earlier epoch, still to be had at the end.
    assert run.model_bytes(0) == model_to_bytes(KAV.fit(x, y, 0, **PARAMS)[0])
    for epochs, (model, _) in enumerate(snapshots, start=1):
        assert run.model_bytes(epochs) == model
    assert run.finish()[0] == fitted_bytes(x, y, 3)


@pytest.mark.parametrize("max_bins", [None, 16])
def test_a_run_without_copies_reads_the_arrays_where_they_lie(data, max_bins):
    x, y = data
    reference = TrainingRun(x, y, 2, **PARAMS, max_bins=max_bins, held_out=x[:20])
    reference.run()
    expected = reference.held_out_prediction(), reference.finish()[0]
    # Strided views of arrays that nothing else holds: the run keeps them alive.
    wide = np.repeat(x, 2, axis=1)
    run = TrainingRun(wide[:, ::2], y, 2, **PARAMS, max_bins=max_bins,
                      held_out=np.repeat(x[:20], 2, axis=1)[:, ::2], copy=False)
    del wide
    run.run()
    np.testing.assert_array_equal(run.held_out_prediction(), expected[0])
    assert run.finish()[0] == expected[1]


@pytest.mark.parametrize("max_bins", [None, 16])
@pytest.mark.parametrize("copy", [True, False])
def test_rows_given_by_index_fit_as_the_gathered_rows(data, max_bins, copy):
    x, y = data
    rows = np.flatnonzero(np.arange(len(y)) % 3 != 1)
    held_out_rows = np.flatnonzero(np.arange(len(y)) % 3 == 1)
    weights = np.linspace(0.0, 2.0, len(rows))  # the first row of weight 0 is dropped
    reference = TrainingRun(x[rows], y[rows], 2, **PARAMS, max_bins=max_bins,
                            sample_weight=weights, held_out=x[held_out_rows])
    reference.run()
    expected = reference.held_out_prediction(), reference.finish()
    run = TrainingRun(x, y[rows], 2, **PARAMS, max_bins=max_bins, sample_weight=weights,
                      rows=rows, held_out_rows=list(held_out_rows), copy=copy)
    run.run()
    np.testing.assert_array_equal(run.held_out_prediction(), expected[0])
    model, err, residuals, y_hat = run.finish()
    assert model == expected[1][0] and err == expected[1][1]
    np.testing.assert_array_equal(residuals, expected[1][2])
    with pytest.raises(ValueError, match="rows holds the index 200, but x has 200 rows"):
        TrainingRun(x, y[:2], 1, rows=[0, 200])
    with pytest.raises(ValueError, match="held_out_rows holds the index 999"):
        TrainingRun(x, y, 1, held_out_rows=[999])
    with pytest.raises(ValueError, match="give held_out or held_out_rows, not both"):
        TrainingRun(x, y, 1, held_out=x[:2], held_out_rows=[0])
    with pytest.raises(ValueError, match="x has 3 rows but y has 200 entries"):
        TrainingRun(x, y, 1, rows=[0, 1, 2], sample_weight=np.ones(3))


def test_held_out_rows_with_missing_values_in_a_binned_fit(data):
    x, y = data
    x = x.copy()
    x[::7, 1] = np.nan
    held_out = x[::3].copy()
    run = TrainingRun(x, y, 3, **PARAMS, max_bins=16, held_out=held_out)
    predictions = []
    run.run(after_epoch=lambda run: predictions.append(
        (run.held_out_prediction(), run.predict(held_out))))
    for kept, evaluated in predictions:
        np.testing.assert_array_equal(kept, evaluated)


def test_callback_exceptions_propagate_unchanged(data):
    x, y = data
    failure = LookupError("from the callback")

    def after_epoch(run):
        raise failure

    run = TrainingRun(x, y, 2, **PARAMS)
    with pytest.raises(LookupError) as raised:
        run.run(after_epoch=after_epoch)
    assert raised.value is failure
    assert run.epochs_done == 1
    run.run()  # an after_epoch failure leaves the run able to go on
    assert run.finish()[0] == fitted_bytes(x, y, 2)

    def executor(tasks):
        raise failure

    run = TrainingRun(x, y, 2, **PARAMS)
    with pytest.raises(LookupError) as raised:
        run.run(executor)
    assert raised.value is failure
    # The run's state, not the arguments, forbids going on.
    with pytest.raises(RuntimeError, match="stopped with an error in epoch 0 and cannot go on"):
        run.run()


@pytest.mark.parametrize("answer, error, message", [
    (lambda tasks: None, TypeError, "must return a sequence"),
    (lambda tasks: ["tree"] * len(tasks.seeds), TypeError, "returned str for tree 0"),
    (lambda tasks: [b""] * (len(tasks.seeds) - 1), ValueError, "returned 2 trees for a stage of 3"),
    (lambda tasks: [b"\x01\x02"] * len(tasks.seeds), ValueError,
     "Failed to deserialize tree 0: io error: unexpected end of file"),
])
def test_malformed_executor_answers_raise(data, answer, error, message):
    x, y = data
    run = TrainingRun(x, y, 1, **PARAMS)
    with pytest.raises(error, match=message):
        run.run(answer)


def test_the_run_refuses_misuse(data):
    x, y = data
    with pytest.raises(TypeError, match=r"TrainingRun\(\) missing 1 required positional"):
        TrainingRun(x, y)
    with pytest.raises(ValueError, match="Unknown split_strategy"):
        TrainingRun(x, y, 1, split_strategy="nope")
    with pytest.raises(TypeError, match="argument 'executor': must be callable or None"):
        TrainingRun(x, y, 1).run(3)
    run = TrainingRun(x, y, 2, **PARAMS)
    inner = []

    def reenter(training_run):
        with pytest.raises(RuntimeError, match="while the run is training"):
            training_run.run()
        inner.append(True)
        return False

    run.run(after_epoch=reenter)
    assert inner == [True, True]
    with pytest.raises(ValueError, match="x has 3 columns, but the model has 4 features"):
        run.predict(x[:, :3])
    with pytest.raises(ValueError, match="epochs = 3, but the run has done 2 epochs"):
        run.model_bytes(3)
    with pytest.raises(RuntimeError, match="given no held_out rows"):
        run.held_out_prediction()
    with pytest.raises(ValueError, match="held_out has 3 columns, but x has 4"):
        TrainingRun(x, y, 1, held_out=x[:, :3])
    with pytest.raises(ValueError, match="held_out: .*NaN"):
        TrainingRun(x, y, 1, held_out=np.full((2, 4), np.nan))
    run.finish()
    with pytest.raises(RuntimeError, match="after finish"):
        run.predict(x)
    assert run.epochs_done == 2 and run.done


def test_tree_data_refuses_bad_input(data):
    x, y = data
    with pytest.raises(TypeError, match="argument 'x'"):
        TreeData([[1.0]])
    run_tasks = []
    TrainingRun(x, y, 1, **PARAMS).run(
        lambda tasks: run_tasks.append(tasks) or in_process_executor(x)(tasks))
    tasks = run_tasks[0]
    with pytest.raises(ValueError, match="Failed to deserialize the tree settings"):
        TreeData(x).fit_tree(tasks.residual, tasks.tree_params[:-1], 0, 1)
    with pytest.raises(TypeError, match="argument 'tree_params': must be bytes"):
        TreeData(x).fit_tree(tasks.residual, "params", 0, 1)
    with pytest.raises(ValueError, match="rows but y has"):
        TreeData(x).fit_tree(tasks.residual[:10], tasks.tree_params, 0, 1)


def test_between_its_calls_a_run_records_no_other_fit(data, tmp_path):
    from reference_fits import run_database_digest

    x, y = data
    digests = []
    for name in ("alone", "interleaved"):
        db = str(tmp_path / f"{name}.db")
        run = TrainingRun(x, y, 2, visualdb=db, **PARAMS)
        if name == "interleaved":  # the trees of this fit must not reach the database
            other = TrainingRun(x[:100], y[:100], 2, **PARAMS)
            other.run()
            other.finish()
        run.run()
        run.finish()
        digests.append(run_database_digest(db))
    assert digests[0] == digests[1]


def test_callbacks_may_fit_other_models(data, tmp_path):
    x, y = data
    db = str(tmp_path / "run.db")
    inner = []

    def after_epoch(run):
        other = TrainingRun(x, y, 1, **PARAMS)  # waits for no lock the run holds
        other.run()
        inner.append(other.finish()[0])
        return False

    for visualdb in (None, db):
        run = TrainingRun(x, y, 2, visualdb=visualdb, **PARAMS)
        run.run(in_process_executor(x), after_epoch=after_epoch)
        assert run.finish()[0] == fitted_bytes(x, y, 2)
    assert len(inner) == 4


def test_damaged_tree_reports_never_crash(data):
    import os

    import kav

    x, y = data
    reports = []
    run = TrainingRun(x, y, 1, **PARAMS)
    run.run(lambda tasks: reports.extend(in_process_executor(x)(tasks)) or reports)
    rng = np.random.default_rng(0)
    outcomes = set()
    for _ in range(int(os.environ.get("KAV_FUZZ_CASES", 300)) // 3):
        damaged = []
        for report in reports:
            data_bytes = bytearray(report)
            for at in rng.integers(0, len(data_bytes), size=rng.integers(1, 4)):
                data_bytes[at] = int(rng.integers(0, 256))
            damaged.append(bytes(data_bytes))
        run = TrainingRun(x, y, 1, **PARAMS)
        try:
            run.run(lambda tasks: damaged)
            outcomes.add("fitted")
        except (ValueError, FloatingPointError, kav.InternalError) as error:
            outcomes.add(type(error).__name__)
    assert "ValueError" in outcomes


# ---- console lines through a callable ---------------------------------------------------------

def test_console_receives_every_line_the_run_logs(data, tmp_path):
    from reference_fits import captured_stdout

    x, y = data
    db = str(tmp_path / "run.db")
    params = dict(PARAMS, verbosity=2, visualdb=db)  # debug: every tree logs on its worker
    with captured_stdout() as printed:
        KAV.fit(x, y, 2, **params)
    for executor in (None, in_process_executor(x)):  # the pool, and trees fitted "elsewhere"
        received = []
        with captured_stdout() as on_fd:
            run = TrainingRun(x, y, 2, console=received.append, **params)
            assert received[0].startswith("[kav::forest::fitter] [INFO] Fitting boosted model")
            in_constructor = len(received)
            run.run(executor)
            assert len(received) >= in_constructor + 2  # at least once per epoch
            run.finish()
        assert on_fd == [""]
        assert all(text.endswith("\n") for text in received)
        text = "".join(received)
        assert sorted(text.splitlines()) == sorted(printed[0].splitlines())
        assert text.endswith("[INFO] Successfully saved split events to database\n")


def test_console_runs_on_the_calling_thread_before_each_callback(data):
    x, y = data
    events = []
    run = TrainingRun(x, y, 2, console=lambda text: events.append(("lines", text)),
                      **dict(PARAMS, verbosity=1))

    def after_epoch(run):
        events.append(("after_epoch", run.epochs_done))
        return False

    run.run(after_epoch=after_epoch)
    kinds = [kind for kind, _ in events]
    assert kinds == ["lines", "lines", "after_epoch", "lines", "after_epoch"]
    assert "Epoch 0, error: " in events[1][1] and "Epoch 1, error: " in events[3][1]


def test_a_console_that_raises_stops_the_run_like_a_callback(data):
    x, y = data
    failure = LookupError("from the console")
    calls = []

    def console(text):
        calls.append(text)
        if len(calls) == 2:  # the first call is the constructor's
            raise failure

    run = TrainingRun(x, y, 2, console=console, **dict(PARAMS, verbosity=1))
    with pytest.raises(LookupError) as raised:
        run.run()
    assert raised.value is failure and run.epochs_done == 1
    run.run()
    assert run.finish()[0] == fitted_bytes(x, y, 2)


def test_a_failing_call_delivers_its_lines_and_raises_its_own_error(data, tmp_path,
                                                                   monkeypatch):
    x, y = data
    params = dict(PARAMS, verbosity=1, visualdb=str(tmp_path / "missing" / "run.db"))
    received = []
    with pytest.raises(OSError) as raised:
        TrainingRun(x, y, 2, console=received.append, **params)
    assert "[INFO] Will save split events to database: " in "".join(received)
    # A console that fails meanwhile is reported as unraisable; the call's own exception is
    # the one raised.
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)

    def console(text):
        raise LookupError("the console fails too")

    with pytest.raises(OSError, match=str(raised.value)):
        TrainingRun(x, y, 2, console=console, **params)
    assert [type(u.exc_value) for u in unraisable] == [LookupError]
