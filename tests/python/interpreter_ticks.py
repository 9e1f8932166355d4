"""Whether other Python threads run while the library works: a ticker thread counts 10 ms
sleeps while the work is repeated for half a second."""

import threading
import time


def ticks_during(work):
    """(ticks, elapsed seconds) of a ticker thread while `work()` runs again and again, for at
    least half a second. Holding the interpreter for a whole call of `work` would leave the
    ticker about one tick per call."""
    ticks = 0
    done = threading.Event()

    def ticker():
        nonlocal ticks
        while not done.is_set():
            time.sleep(0.01)
            ticks += 1

    thread = threading.Thread(target=ticker)
    thread.start()
    start = time.monotonic()
    try:
        while time.monotonic() - start < 0.5:
            work()
    finally:
        elapsed = time.monotonic() - start
        done.set()
        thread.join()
    return ticks, elapsed
