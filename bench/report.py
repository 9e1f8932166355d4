"""Size and generation time of the run report for a recorded 10-epoch fit.

Fits KAV on Friedman #1 data with a run database (10 epochs, default trees and splits),
then times `kav.report` on it and prints the database size, the number of records and the
report's generation time and size. `python3 bench/report.py [ROWS]` (default 10000).
"""

import sqlite3
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from common import best_time, friedman1
from kav import KAV
from kav.report import build_report


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000
    x, y = friedman1(rows, np.random.default_rng(0))
    with tempfile.TemporaryDirectory() as folder:
        db = Path(folder) / "run.db"
        start = time.perf_counter()
        KAV.fit(x, y, 10, verbosity=0, visualdb=str(db))
        fit_seconds = time.perf_counter() - start
        with sqlite3.connect(db) as connection:
            counts = {table: connection.execute(f"SELECT COUNT(*) FROM {table}").fetchone()[0]
                      for table in ("events", "component_states", "f_component_stats")}
        html = build_report(db)
        seconds = best_time(lambda: build_report(db))
        db_bytes = db.stat().st_size
    print(f"run database of a {rows}-row, 10-epoch fit (fitted in {fit_seconds:.1f} s): "
          f"{db_bytes / 2**20:.1f} MiB, " + ", ".join(f"{n} {t}" for t, n in counts.items()))
    print(f"{'report generation time':28}{seconds:10.3f} s")
    print(f"{'report size':28}{len(html.encode()) / 1024:10.1f} KiB")


if __name__ == "__main__":
    main()
