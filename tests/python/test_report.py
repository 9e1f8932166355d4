"""The run report: what it shows, how it reads the database, its command line, and the page
in a real browser."""

import hashlib
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import textwrap
from collections import Counter, defaultdict
from html.parser import HTMLParser

import numpy as np
import pytest

from kav import KAV
from kav.report import ReportError, build_report, main
from kav.report.database import connect

ENV = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))


def data(n=150, seed=2):
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(n, 3))
    return x, np.sin(4 * x[:, 0]) - x[:, 1] + 0.1 * rng.normal(size=n)


@pytest.fixture(scope="module")
def run_db(tmp_path_factory):
    """A database with two runs; the second keeps only the trees nearest the medoid."""
    path = str(tmp_path_factory.mktemp("report") / "runs.db")
    x, y = data()
    KAV.fit(x, y, 2, n_trees=2, n_iter=4, verbosity=0, visualdb=path)
    KAV.fit(x, y, 3, n_trees=3, n_iter=5, verbosity=0, visualdb=path, similarity_threshold=0.5)
    return path


def rows(path, sql, *params):
    with sqlite3.connect(path) as db:
        return db.execute(sql, params).fetchall()


def copy_db(source, target):
    """A consistent copy through SQLite's backup (the copy keeps WAL mode)."""
    with sqlite3.connect(source) as src, sqlite3.connect(target) as dst:
        src.backup(dst)
    return str(target)


class Figures(HTMLParser):
    """Per section: its figures (title, marks by tag, tooltips) and its text."""

    def __init__(self):
        super().__init__()
        self.section = None
        self.figures = defaultdict(list)
        self.text = defaultdict(str)
        self.svg = None
        self.in_title = False

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "section":
            self.section = attrs["id"]
        elif tag == "svg" and "chart" in (attrs.get("class") or ""):
            self.svg = {"title": None, "marks": Counter(), "tips": []}
            self.figures[self.section].append(self.svg)
        elif self.svg is not None and "mark" in (attrs.get("class") or "").split():
            self.svg["marks"][tag] += 1
        self.in_title = tag == "title"

    def handle_endtag(self, tag):
        if tag == "svg":
            self.svg = None
        self.in_title = False

    def handle_data(self, text):
        if self.svg is not None and self.in_title:
            if self.svg["title"] is None:
                self.svg["title"] = text
            else:
                self.svg["tips"].append(text)
        elif self.section:
            self.text[self.section] += text + " "


def parse(html):
    parser = Figures()
    parser.feed(html)
    return parser


def test_report_shows_the_run(run_db):
    page = parse(build_report(run_db, 2))
    # Parameters, flattened from the stored JSON.
    assert "sp_params.n_trees = 3" in " ".join(page.text["parameters"].split())
    # One point per recorded tree error, with the epoch and tree in its tooltip.
    [errors] = page.figures["errors"]
    tree_errors = rows(run_db, "SELECT epoch, tree_id FROM training_errors "
                               "WHERE run_id = 2 AND tree_id IS NOT NULL")
    assert errors["marks"]["circle"] == len(tree_errors) == 9
    assert {tip.split(":")[0] for tip in errors["tips"]} == {
        f"epoch {e}, tree {t}" for e, t in tree_errors}
    # A line per stage over the re-weighting epochs.
    [weights] = page.figures["weights"]
    assert weights["marks"]["polyline"] == 3
    assert weights["marks"]["circle"] == len(rows(
        run_db, "SELECT * FROM epoch_scalings WHERE run_id = 2")) == 6
    # Combination candidates: every candidate a point, the best tree of every epoch in bold.
    [candidates] = page.figures["combination"]
    assert candidates["marks"]["circle"] == len(rows(
        run_db, "SELECT * FROM combination_candidates WHERE run_id = 2"))
    for epoch, best in rows(run_db, "SELECT epoch, best_index FROM combination_choices "
                                    "WHERE run_id = 2"):
        assert "(best)" in " ".join(t for t in candidates["tips"] if t.startswith(
            f"epoch {epoch}, tree {best} "))
    # Split events: one chart per feature that was cut, one point per event.
    counts = dict(rows(run_db, "SELECT col, COUNT(*) FROM events WHERE run_id = 2 GROUP BY col"))
    charts = {f["title"]: f["marks"]["circle"] for f in page.figures["splits"]}
    assert charts == {f"Cuts of x{col}": n for col, n in counts.items()}
    # Final component states: a chart per feature (two step lines per epoch) and the heat map.
    components = page.figures["components"]
    assert [f["title"] for f in components] == [
        "Component of x0", "Component of x1", "Component of x2", "Mean intervals per tree"]
    assert all(f["marks"]["polyline"] == 2 * 3 for f in components[:3])
    assert components[3]["marks"]["rect"] == 3 * 3


def test_report_of_the_only_run_and_of_a_chosen_one(run_db, tmp_path):
    single = copy_db(run_db, tmp_path / "single.db")
    with sqlite3.connect(single) as db:
        db.execute("DELETE FROM runs WHERE id = 2")
    text = " ".join(parse(build_report(single)).text["summary"].split())
    assert "run id 1" in text and "150 rows × 3 features" in text
    assert "others are 1" in build_report(run_db, 2)


def test_report_escapes_database_text(run_db, tmp_path):
    path = copy_db(run_db, tmp_path / "hostile.db")
    with sqlite3.connect(path) as db:
        db.execute("UPDATE runs SET label = ?, notes = ?, params_json = ? WHERE id = 1",
                   ("<script>alert('label')</script>", "<b>notes</b> & more",
                    json.dumps({"<img src=x onerror=alert(1)>": "</td><td>injected"})))
        db.execute("UPDATE combination_choices SET method = ?, candidates_json = ? "
                   "WHERE run_id = 1 AND epoch = 0", ("<i>method</i>", "not json <br>"))
        db.execute("UPDATE combined_grids SET grid_json = '{' WHERE run_id = 1 AND epoch = 1")
        # Texts where numbers belong, and a missing epoch: those records are left out.
        db.execute("UPDATE training_errors SET err = '<u>err</u>' WHERE run_id = 1 AND epoch = 0 "
                   "AND tree_id = 0")
        db.execute("UPDATE events SET epoch = NULL WHERE run_id = 1 AND iter_no = 0")
        db.execute("UPDATE runs SET n_cols = 'three' WHERE id = 1")
    html = build_report(path, 1)
    for raw in ("<script>alert", "<b>notes", "<img src=x", "</td><td>injected", "<i>method",
                "<br>", "<u>err"):
        assert raw not in html
    for escaped in ("&lt;script&gt;alert(&#x27;label&#x27;)&lt;/script&gt;",
                    "&lt;b&gt;notes&lt;/b&gt; &amp; more", "&lt;i&gt;method&lt;/i&gt;",
                    "not json &lt;br&gt;"):
        assert escaped in html
    page = parse(html)
    # The unreadable grid of epoch 1 is left out; epoch 0 still has its component charts.
    assert len(page.figures["components"]) == 4
    [errors] = page.figures["errors"]
    assert errors["marks"]["circle"] == 3 and "epoch 0, tree 0" not in " ".join(errors["tips"])
    n_events = rows(path, "SELECT COUNT(*) FROM events WHERE run_id = 1 AND epoch IS NOT NULL")
    assert sum(f["marks"]["circle"] for f in page.figures["splits"]) == n_events[0][0]
    assert "150 rows × three features" in html


def test_database_is_read_only_and_unchanged(run_db):
    before = hashlib.sha256(open(run_db, "rb").read()).hexdigest()
    build_report(run_db, 1)
    assert hashlib.sha256(open(run_db, "rb").read()).hexdigest() == before
    connection = connect(run_db)
    try:
        with pytest.raises(sqlite3.OperationalError, match="readonly"):
            connection.execute("DELETE FROM runs")
    finally:
        connection.close()


WRITER = textwrap.dedent("""
    import sqlite3, sys
    db = sqlite3.connect(sys.argv[1], isolation_level=None)
    db.execute("BEGIN IMMEDIATE")
    db.execute("INSERT INTO runs (created_at, params_json, n_rows, n_cols) "
               "VALUES ('now', '{}', 1, 1)")
    print("writing", flush=True)
    sys.stdin.readline()
    db.execute("COMMIT")
""")


def test_report_while_another_process_writes(run_db, tmp_path):
    path = copy_db(run_db, tmp_path / "busy.db")
    assert rows(path, "PRAGMA journal_mode") == [("wal",)]
    writer = subprocess.Popen([sys.executable, "-c", WRITER, path], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert writer.stdout.readline() == "writing\n"
        # The writer holds the write lock with an uncommitted run: the report reads the
        # committed state and sees two runs.
        with pytest.raises(ReportError, match="holds 2 runs"):
            build_report(path)
        assert "kav run 2" in build_report(path, 2)
        writer.communicate("commit\n", timeout=30)
    finally:
        writer.kill()
    assert writer.returncode == 0
    with pytest.raises(ReportError, match="holds 3 runs"):
        build_report(path)


def make_files(run_db, tmp_path):
    junk = tmp_path / "junk.db"
    junk.write_bytes(os.urandom(4096))
    other = tmp_path / "other.db"
    with sqlite3.connect(other) as db:
        db.execute("CREATE TABLE things (id INTEGER)")
    empty = copy_db(run_db, tmp_path / "empty.db")
    with sqlite3.connect(empty) as db:
        db.execute("DELETE FROM runs")
    return {"runs": run_db, "junk": str(junk), "other": str(other), "empty": empty,
            "missing": str(tmp_path / "missing.db"), "folder": str(tmp_path)}


@pytest.mark.parametrize("args, message", [
    (["runs"], r"runs\.db holds 2 runs; choose one with --run ID:\n  run 1  .*\n  run 2  "),
    (["runs", "--run", "9"], r"no run 9 in the database \(runs: 1, 2\)"),
    (["junk"], r"junk\.db is not a kav run database \(file is not a database\)"),
    (["other"], r"other\.db is not a kav run database \(missing tables: runs, events, "),
    (["empty"], r"empty\.db holds no runs"),
    (["missing"], r"missing\.db: no such file"),
    (["folder"], r": not a file"),
    (["runs", "--run", "1", "-o", "{tmp}/no/such/dir/r.html"], r"cannot write .*r\.html"),
])
def test_command_line_errors(run_db, tmp_path, capsys, args, message):
    files = make_files(run_db, tmp_path)
    argv = [files.get(a, a.format(tmp=tmp_path)) for a in args]
    output = tmp_path / "report.html"
    if "-o" not in argv:
        argv += ["-o", str(output)]
    assert main(argv) == 2
    error = capsys.readouterr().err
    assert error.startswith("kav.report: ") and re.search(message, error), error
    assert not output.exists()


def test_command_line_lists_and_writes(run_db, tmp_path):
    listed = subprocess.run([sys.executable, "-m", "kav.report", run_db, "--list"], env=ENV,
                            capture_output=True, text=True, check=True).stdout
    assert re.findall(r"run (\d+)  ", listed) == ["1", "2"]
    output = tmp_path / "r.html"
    done = subprocess.run([sys.executable, "-m", "kav.report", run_db, "--run", "1", "-o",
                           str(output)], env=ENV, capture_output=True, text=True, check=True)
    assert done.stdout.startswith(f"wrote {output} (")
    assert output.read_text(encoding="utf-8").startswith("<!DOCTYPE html>")


# ---- in a browser ------------------------------------------------------------------------------

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")


def chromium(tmp_path, *args):
    command = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
               "--hide-scrollbars", f"--user-data-dir={tmp_path / 'profile'}", *args]
    # The browser is not ours to check: when the tests run with a sanitizer runtime preloaded,
    # it must not inherit it.
    env = {key: value for key, value in os.environ.items()
           if key not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")}
    return subprocess.run(command, capture_output=True, text=True, timeout=120, env=env)


def console_lines(stderr):
    return [line for line in stderr.splitlines() if ":CONSOLE" in line]


@pytest.mark.skipif(CHROMIUM is None, reason="chromium is not installed (scripts/setup.sh "
                                             "installs Debian's chromium package)")
def test_report_in_headless_chromium(run_db, tmp_path):
    page = tmp_path / "report.html"
    subprocess.run([sys.executable, "-m", "kav.report", run_db, "--run", "2", "-o", str(page)],
                   env=ENV, check=True, capture_output=True)
    html = page.read_text(encoding="utf-8")
    # Self-contained: every link points inside the page, nothing is loaded from elsewhere.
    assert all(ref.startswith("#") for ref in re.findall(r'(?:href|src)="([^"]*)"', html))
    n_figures = html.count('<svg class="chart"')
    assert n_figures >= 8

    # The control page shows that a script error would be seen in the console log.
    control = tmp_path / "control.html"
    control.write_text("<p>x</p><script>throw new Error('control failure')</script>")
    seen = chromium(tmp_path, "--enable-logging=stderr", "--v=0", "--dump-dom",
                    control.as_uri())
    assert any("Uncaught Error: control failure" in ln for ln in console_lines(seen.stderr))

    loaded = chromium(tmp_path, "--enable-logging=stderr", "--v=0", "--dump-dom", page.as_uri())
    assert loaded.returncode == 0, loaded.stderr
    assert console_lines(loaded.stderr) == []
    # The page's own script measured every figure after layout: all are drawn and non-empty.
    body = re.search(r"<body([^>]*)>", loaded.stdout).group(1)
    assert f'data-figures="{n_figures}"' in body
    assert f'data-figures-drawn="{n_figures}"' in body

    shot = tmp_path / "report.png"
    taken = chromium(tmp_path, "--window-size=1280,2400", f"--screenshot={shot}", page.as_uri())
    assert taken.returncode == 0 and shot.exists(), taken.stderr
    image = pytest.importorskip("PIL.Image").open(shot).convert("RGB")
    assert image.size == (1280, 2400)
    pixels = np.asarray(image, dtype=np.int64).reshape(-1, 3)
    assert (pixels < 230).any(axis=1).mean() > 0.02  # ink on the page, not a blank screen
    colours = np.unique(pixels[:, 0] << 16 | pixels[:, 1] << 8 | pixels[:, 2])
    assert len(colours) > 50  # coloured figures, not only text
