"""Long predictions and explanations behave like fits: Ctrl-C stops them within a second, and
other Python threads run meanwhile, the final copy of a large result included."""

import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

from kav import KAV

INTERRUPTED_CALL = textwrap.dedent("""
    import os, signal, sys, threading, time
    import numpy as np
    from kav import KAV

    rng = np.random.default_rng(0)
    x = rng.uniform(size=(2000, 4))
    model, _ = KAV.fit(x, np.sin(3 * x[:, 0]) + x[:, 1], epochs=30, n_trees=2, n_iter=5,
                       verbosity=0)
    rows = int(sys.argv[2])
    data = rng.uniform(size=(rows, 4))
    calls = {
        "predict": lambda: model.predict(data),
        "importance": lambda: model.compute_aggregated_feature_importance(data),
        "partial dependence": lambda: model.compute_partial_dependence_function(
            [0], data[:1000, :1], data),
        "first-order partial dependence":
            lambda: model.compute_first_order_partial_dependence_functions(data[:10], data),
        "ICE": lambda: model.compute_ice_curves(data[:rows // 200], 0,
                                                np.linspace(0, 1, 200), data[:1]),
    }
    call = calls[sys.argv[1]]
    delay = float(sys.argv[3])
    threading.Timer(delay, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
    start = time.monotonic()
    try:
        call()
    except KeyboardInterrupt as error:
        print("interrupted", error.__context__ is None, time.monotonic() - start - delay)
    else:
        print("finished", time.monotonic() - start)
""")


# ICE is mostly the writing of its large result: the signal comes early, while the curves are
# computed, not during the final copy into the array (which alone can take a second on a
# machine short of free memory, and is not interruptible).
@pytest.mark.parametrize("call, rows, delay", [
    ("predict", 6_000_000, 0.5),
    ("importance", 3_000_000, 0.5),
    ("partial dependence", 6_000_000, 0.5),
    ("first-order partial dependence", 3_000_000, 0.5),
    ("ICE", 1_000_000, 0.1),
])
def test_ctrl_c_stops_a_long_call_within_a_second(call, rows, delay):
    done = subprocess.run([sys.executable, "-c", INTERRUPTED_CALL, call, str(rows), str(delay)],
                          capture_output=True, text=True, timeout=300)
    outcome, *rest = done.stdout.split()
    assert outcome == "interrupted", done
    clean, reaction = rest
    assert clean == "True" and float(reaction) < 1.0, done.stdout


def test_other_threads_run_during_a_long_ice_call():
    rng = np.random.default_rng(3)
    x = rng.uniform(size=(2000, 4))
    model, _ = KAV.fit(x, np.sin(3 * x[:, 0]) + x[:, 1], epochs=30, n_trees=2, n_iter=5,
                       verbosity=0)
    observations = rng.uniform(size=(5000, 4))
    gaps = []
    done = threading.Event()

    def ticker():
        last = time.monotonic()
        while not done.is_set():
            time.sleep(0.005)
            now = time.monotonic()
            gaps.append(now - last)
            last = now

    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        start = time.monotonic()
        curves = model.compute_ice_curves(observations, 0, np.linspace(0, 1, 200), x)
        elapsed = time.monotonic() - start
    finally:
        done.set()
        thread.join()
    assert curves.shape == (5000, 200, 60)
    # Held for the whole computation, the lock would stop the ticker for about the call's whole
    # duration; released, only for moments (the hand-overs and the result's final copy).
    assert elapsed > 0.3 and max(gaps) < elapsed / 4, (elapsed, max(gaps))


def test_results_are_the_same_with_the_lock_released_or_held():
    rng = np.random.default_rng(4)
    x = rng.uniform(size=(500, 3))
    model, _ = KAV.fit(x, np.cos(2 * x[:, 1]) * x[:, 2], epochs=4, n_trees=3, verbosity=0)
    data = rng.uniform(size=(30000, 3))  # large enough to release the lock in one call
    in_pieces = np.concatenate([model.predict(data[i:i + 50]) for i in range(0, 30000, 50)])
    assert model.predict(data).tobytes() == in_pieces.tobytes()
    stage = model.stage_predictors[2]
    in_pieces = np.concatenate([stage.predict(data[i:i + 50]) for i in range(0, 30000, 50)])
    assert stage.predict(data).tobytes() == in_pieces.tobytes()
