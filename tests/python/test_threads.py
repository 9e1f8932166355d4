"""Fits release the interpreter: other threads run meanwhile, several fits can train at once,
and Ctrl-C stops a fit promptly, leaving the process ready for the next one."""

import json
import signal
import sqlite3
import subprocess
import sys
import textwrap
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from kav import KAV, GridTensor
from interpreter_ticks import ticks_during

INTERRUPTED_FIT = textwrap.dedent("""
    import json, os, sqlite3, sys, time
    import numpy as np
    from kav import KAV

    def threads():
        return len(os.listdir("/proc/self/task"))

    db = sys.argv[1]
    rng = np.random.default_rng(0)
    x = rng.uniform(size=(5000, 5))
    y = np.sin(3 * x[:, 0]) + x[:, 1] * x[:, 2]
    KAV.fit(x[:200], y[:200], epochs=2, n_trees=4, n_iter=3, verbosity=0)  # the pool exists
    baseline = threads()
    print("fitting", flush=True)
    try:
        # minutes of work in long trees (each action is short)
        KAV.fit(x, y, epochs=200, n_trees=3, n_iter=200, verbosity=0, visualdb=db)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        after = threads()
        model, result = KAV.fit(x[:300], y[:300], epochs=2, n_trees=2, n_iter=4, verbosity=0,
                                visualdb=db)
        with sqlite3.connect(db) as connection:
            counts = connection.execute(
                "SELECT run_id, COUNT(*) FROM events GROUP BY run_id").fetchall()
            runs = connection.execute("SELECT id FROM runs").fetchall()
        print(json.dumps(dict(baseline=baseline, after=after, runs=runs, events=counts,
                              stages=len(model.stage_predictors))), flush=True)
        raise
""")


def test_ctrl_c_stops_a_long_fit_with_keyboard_interrupt(tmp_path):
    db = str(tmp_path / "runs.db")
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED_FIT, db],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "fitting\n"
        time.sleep(1.0)
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        assert child.stdout.readline() == "interrupted\n"
        reaction = time.monotonic() - sent
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
    assert reaction < 1.0, reaction
    # The KeyboardInterrupt propagates out of the script as Python's own.
    assert child.returncode == -signal.SIGINT and err.rstrip().endswith("KeyboardInterrupt")
    report = json.loads(out)
    assert report["after"] == report["baseline"]  # the workers wound down into the pool
    # The interrupted run keeps its run row (written before training) and nothing else; the
    # next fit in the same process trains and records as usual.
    assert report["runs"] == [[1], [2]] and report["stages"] == 2
    assert [run for run, _ in report["events"]] == [2]


def test_other_threads_run_during_a_fit():
    rng = np.random.default_rng(1)
    x = rng.uniform(size=(2000, 6))
    y = np.sin(3 * x[:, 0]) + x[:, 1]

    def fits():
        KAV.fit(x, y, epochs=4, n_trees=4, n_iter=30, verbosity=0)
        GridTensor.fit(x, y, 100, 10, 1.0)

    ticks, elapsed = ticks_during(fits)
    assert ticks >= max(10, 0.25 * elapsed / 0.01), (ticks, elapsed)


def test_fits_in_threads_equal_fits_one_after_another(tmp_path):
    rng = np.random.default_rng(2)
    x = rng.uniform(size=(150, 4))
    y = x[:, 0] * x[:, 1] + np.cos(2 * x[:, 2])
    jobs = [dict(seed=s, epochs=2, n_trees=3, n_iter=5, verbosity=0) for s in range(4)]
    jobs[1]["visualdb"] = str(tmp_path / "threaded.db")

    def fit(options):
        return KAV.fit(x, y, **options)[0].predict(x)

    with ThreadPoolExecutor(4) as pool:
        threaded = list(pool.map(fit, jobs))
    alone = dict(jobs[1], visualdb=str(tmp_path / "alone.db"))
    sequential = [fit(options) for options in jobs[:1] + [alone] + jobs[2:]]
    for a, b in zip(threaded, sequential):
        assert np.array_equal(a.view(np.uint64), b.view(np.uint64))
    # The run database of the fit that recorded one saw only its own trees.
    counts = []
    for name in ("threaded.db", "alone.db"):
        with sqlite3.connect(tmp_path / name) as connection:
            counts.append([connection.execute(f"SELECT COUNT(*) FROM {table}").fetchone()
                           for table in ("events", "component_states", "training_errors")])
    assert counts[0] == counts[1]
