"""The run report: one self-contained HTML page showing a run recorded in a run database.

    python -m kav.report RUN.sqlite -o report.html [--run ID]

The page shows the run's parameters, the training error per epoch and per tree, the stage
weights over the re-weighting epochs, the combination choices with their candidates, where
and when every feature was cut, and the component states the epochs ended with. It needs no
network and no file besides itself. The database is opened read-only and never changed; a
value that is not what the writer stores is a ReportError naming its table, row and column.
What the page draws is capped (see kav.report.page), so it stays small for any run, and a run
whose fit never finished is marked.
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path
from typing import Optional

from kav.report.database import ReportError, checked_path, list_runs, load_run, read, short
from kav.report.page import render

__all__ = ["ReportError", "build_report", "write_report", "describe_runs", "main"]


def describe_runs(runs: list) -> str:
    """One line per run: id, time, data shape and label."""
    lines = []
    for run in runs:
        label = f"  {short(run.label)}" if run.label else ""
        state = "" if run.finished else "  (never finished)"
        lines.append(f"  run {run.id}  {run.created_at}  {run.n_rows} rows × {run.n_cols} "
                     f"features{label}{state}")
    return "\n".join(lines)


def _choose(runs: list, run_id: Optional[int], source: str) -> int:
    if run_id is not None:
        return run_id
    if not runs:
        raise ReportError(f"{source} holds no runs")
    if len(runs) > 1:
        raise ReportError(f"{source} holds {len(runs)} runs; choose one with --run ID:\n"
                          + describe_runs(runs))
    return runs[0].id


def build_report(db_path, run_id: Optional[int] = None) -> str:
    """The HTML text of the report of one run (the only run when run_id is None)."""
    def runs_and_data(connection):
        runs = list_runs(connection)
        return runs, load_run(connection, _choose(runs, run_id, str(db_path)))

    runs, data = read(db_path, runs_and_data)
    return render(data, Path(checked_path(db_path, "database")).name, runs)


def write_report(db_path, output, run_id: Optional[int] = None) -> Path:
    """Write the report of one run to `output` and return its path."""
    path = Path(checked_path(output, "output"))
    text = build_report(db_path, run_id)
    path.write_text(text, encoding="utf-8")
    return path


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m kav.report",
        description="Write a self-contained HTML report of one run of a kav run database.")
    parser.add_argument("database", help="the run database (the file given as visualdb)")
    parser.add_argument("-o", "--output", default="report.html",
                        help="the HTML file to write (default: report.html)")
    parser.add_argument("--run", type=int, metavar="ID",
                        help="the id of the run to show (needed when the database holds "
                             "several runs)")
    parser.add_argument("--list", action="store_true", help="list the runs and exit")
    args = parser.parse_args(argv)
    try:
        if args.list:
            runs = read(args.database, list_runs)
            print(describe_runs(runs) if runs else f"{args.database} holds no runs")
            return 0
        start = time.perf_counter()
        path = write_report(args.database, args.output, args.run)
        elapsed = time.perf_counter() - start
    except ReportError as error:
        print(f"kav.report: {error}", file=sys.stderr)
        return 2
    except OSError as error:
        print(f"kav.report: cannot write {args.output}: {error.strerror or error}",
              file=sys.stderr)
        return 2
    print(f"wrote {path} ({path.stat().st_size} bytes) in {elapsed:.2f} s")
    return 0
