"""The run report: what it shows, how it reads the database, its command line, and the page
in a real browser."""

import contextlib
import hashlib
import io
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import textwrap
from collections import Counter, defaultdict
from html.parser import HTMLParser

import numpy as np
import pytest

from kav import KAV
from kav._training import TrainingRun
from kav.report import ReportError, build_report, main
from kav.report.database import read
from unprivileged import unprivileged
from kav.report.svg import fmt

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


def test_report_of_a_run_fitted_on_data_with_missing_values(tmp_path):
    path = str(tmp_path / "missing.db")
    x, y = data()
    x[::4, 0] = np.nan
    x[1::3, 2] = np.nan
    run = TrainingRun(x, y, 2, n_trees=2, n_iter=4, max_bins=16, verbosity=0, visualdb=path)
    run.run()
    run.finish()
    page = parse(build_report(path))
    components = page.figures["components"][:3]
    # Every epoch's grid marks the two factors of the interval a missing value goes to.
    assert all(f["marks"]["circle"] == 2 * 2 for f in components)
    assert all(tip.startswith("epoch ") and "a missing value goes to interval" in tip
               for f in components for tip in f["tips"])
    text = " ".join(page.text["components"].split())
    assert "interval of a missing value, per feature" in text
    assert "missing (NaN)" in text
    # The split values are drawn and readable.
    assert page.figures["splits"] and "nan" not in " ".join(page.text["splits"].split()).lower()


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
        db.execute("UPDATE combination_choices SET method = ? WHERE run_id = 2 AND epoch = 0",
                   ("<i>method</i>",))
    html = build_report(path, 1) + build_report(path, 2)
    for raw in ("<script>alert", "<b>notes", "<img src=x", "</td><td>injected", "<i>method"):
        assert raw not in html
    for escaped in ("&lt;script&gt;alert(&#x27;label&#x27;)&lt;/script&gt;",
                    "&lt;b&gt;notes&lt;/b&gt; &amp; more", "&lt;i&gt;method&lt;/i&gt;"):
        assert escaped in html


def test_database_is_read_only_and_unchanged(run_db):
    before = hashlib.sha256(open(run_db, "rb").read()).hexdigest()
    build_report(run_db, 1)
    assert hashlib.sha256(open(run_db, "rb").read()).hexdigest() == before
    with pytest.raises(ReportError, match=r"cannot be read \(attempt to write a readonly "
                                          r"database\)"):
        read(run_db, lambda connection: connection.execute("DELETE FROM runs"))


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
    (["runs", "--run", "99999999999999999999"],
     r"no run 99999999999999999999 in the database: run ids are 64-bit integers"),
    (["runs", "--run", "-99999999999999999999"], r"no run -99999999999999999999 in the "),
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


# ---- damaged databases, size bounds, read-only folders, unfinished runs ------------------------

def first(table):
    return f"rowid = (SELECT MIN(rowid) FROM {table} WHERE run_id = 1)"


def edit_grid(change):
    """An edit of the first stored grid of run 1 through its JSON."""
    def edit(db):
        [(rowid, text)] = db.execute(
            f"SELECT rowid, grid_json FROM combined_grids WHERE {first('combined_grids')}")
        grid = json.loads(text)
        change(grid)
        db.execute("UPDATE combined_grids SET grid_json = ? WHERE rowid = ?",
                   (json.dumps(grid), rowid))
    return edit


def set_item(key, *path_and_value):
    *path, value = path_and_value

    def change(grid):
        target = grid[key]
        for k in path[:-1]:
            target = target[k]
        target[path[-1]] = value
    return change


DAMAGED = [
    ("UPDATE events SET iter_no = -1", r"events row \d+: iter_no is -1, expected a whole "
                                       r"number >= 0"),
    ("UPDATE events SET epoch = 0.5", r"events row \d+: epoch is 0\.5, expected a whole number"),
    ("UPDATE events SET epoch = NULL", r"events row \d+: epoch is None, expected"),
    (f"UPDATE events SET tree_id = NULL WHERE {first('events')}", r"events row \d+: tree_id "
                                                                  r"is None"),
    (f"UPDATE events SET col = 3 WHERE {first('events')}",
     r"events row \d+: col is 3, expected a feature index below the run's n_cols \(3\)"),
    (f"UPDATE events SET split_value = 'x' WHERE {first('events')}",
     r"split_value is 'x', expected a number or NULL"),
    (f"UPDATE training_errors SET epoch = 1.5 WHERE {first('training_errors')}",
     r"training_errors row \d+: epoch is 1\.5"),
    (f"UPDATE training_errors SET err = '<u>err</u>' WHERE {first('training_errors')}",
     r"training_errors row \d+: err is '<u>err</u>', expected a number$"),
    ("UPDATE epoch_scalings SET scaling = X'00'", r"epoch_scalings row \d+: scaling is b'\\x00'"),
    ("UPDATE combined_grids SET grid_json = '[1,2,3]'",
     r"combined_grids row \d+: grid_json is '\[1,2,3\]', expected JSON text of the form the "
     r"writer stores \(not an object\)"),
    ("UPDATE combined_grids SET grid_json = '{'", r"grid_json is '\{', expected JSON text .*"
                                                  r"Expecting property name"),
    ("UPDATE combined_grids SET grid_json = printf('%.*c', 100000, '[')",
     r"grid_json is '\[\[\[.*\.\.\., expected JSON text nested less deeply"),
    ("UPDATE combined_grids SET energy = 'high'", r"energy is 'high', expected a number or NULL"),
    (edit_grid(set_item("tilt_values", 0, 0, 1000)),
     r"feature 0 has the factor .*·e\^±1000\.0, which is negative or beyond the floating-point "
     r"range"),
    (edit_grid(set_item("backbone_values", 0, 0, -2.0)), r"feature 0 has the factor -2\.0"),
    (edit_grid(lambda grid: grid.update(backbone_values=[1, 2, 3])),
     r"backbone_values is not a list of lists of finite numbers"),
    (edit_grid(lambda grid: grid["splits"][0].reverse()),
     r"the splits of feature 0 are not in ascending order"),
    (edit_grid(lambda grid: grid["splits"][0].append(9.0)),
     r"feature 0 has \d+ splits, \d+ backbone and \d+ tilt values"),
    (edit_grid(lambda grid: grid.pop("lambda_plus")), r"lambda_plus or lambda_minus is not a "
                                                      r"finite number"),
    (edit_grid(lambda grid: grid.update(missing_intervals=[0, 99, 0])),
     r"missing_intervals does not name one interval per feature"),
    (edit_grid(lambda grid: grid.update(missing_intervals=[0, 0])),
     r"missing_intervals does not name one interval per feature"),
    ("UPDATE runs SET params_json = CAST('{}' AS BLOB)", r"runs row 1: params_json is b'\{\}', "
                                                         r"expected a text$"),
    ("UPDATE runs SET n_cols = 'three'", r"runs row 1: n_cols is 'three'"),
    ("UPDATE runs SET n_rows = -150", r"runs row 1: n_rows is -150"),
    ("UPDATE runs SET created_at = X'41' WHERE id = 2", r"runs row 2: created_at is b'A', "
                                                        r"expected a text"),
    ("UPDATE combination_choices SET candidates_json = 'not json <br>'",
     r"candidates_json is 'not json <br>', expected JSON text"),
    ("""UPDATE combination_choices SET candidates_json = '[{"tree_id": "a", "score": 1}]'""",
     r"\(a tree_id is not a whole number >= 0\)"),
    ("UPDATE combination_candidates SET is_best = 7", r"is_best is 7, expected 0 or 1"),
    # Integers beyond the floats, which JSON holds and Python parses exactly.
    (edit_grid(set_item("splits", 0, 0, 10**400)),
     r"splits is not a list of lists of finite numbers"),
    (edit_grid(lambda grid: grid.update(lambda_plus=10**400)),
     r"lambda_plus or lambda_minus is not a finite"),
    (edit_grid(lambda grid: grid.update(lambda_minus=-10**400)),
     r"lambda_plus or lambda_minus is not a "),
    ("UPDATE combination_choices SET candidates_json = "
     f"""'[{{"tree_id": 0, "score": {10**400}}}]'""", r"\(a score is not a number or null\)"),
    ("UPDATE combination_choices SET candidates_json = "
     f"""'[{{"tree_id": 0, "score": {'9' * 5000}}}]'""", r"expected JSON text of the form"),
    ("UPDATE component_states SET intervals_count = -1", r"component_states row \d+: "
                                                         r"intervals_count is -1"),
]


@pytest.mark.parametrize("damage, message", DAMAGED)
def test_a_damaged_database_is_a_one_line_error(run_db, tmp_path, capsys, damage, message):
    path = copy_db(run_db, tmp_path / "damaged.db")
    with sqlite3.connect(path) as db:
        damage(db) if callable(damage) else db.execute(damage)
    output = tmp_path / "report.html"
    assert main([path, "--run", "1", "-o", str(output)]) == 2
    error = capsys.readouterr().err
    assert error.startswith("kav.report: malformed run database: ") and error.count("\n") == 1
    assert re.search(message, error.rstrip("\n")), error
    assert not output.exists()


def test_extreme_values_the_writer_can_store_are_drawn(run_db, tmp_path):
    path = copy_db(run_db, tmp_path / "extreme.db")
    with sqlite3.connect(path) as db:
        db.execute("UPDATE events SET split_value = CASE WHEN id % 2 THEN 1e308 ELSE -1e308 "
                   "END, gain = 9e999")
        db.execute("UPDATE training_errors SET err = CASE WHEN epoch = 0 THEN 5e-324 "
                   "ELSE 1e308 END")
        db.execute("UPDATE epoch_scalings SET scaling = -1e308 WHERE epoch = 0")
        db.execute("UPDATE combination_candidates SET candidate_score = -9e999")
        db.execute("UPDATE combination_choices SET candidates_json = "
                   """'[{"score":null,"tree_id":0},{"score":1e308,"tree_id":1}]'""")
        db.execute("UPDATE runs SET epochs = 9223372036854775807")
        edit_grid(set_item("tilt_values", 0, 0, 600.0))(db)
        edit_grid(set_item("splits", 0, 0, -1.7e308))(db)
    page = parse(build_report(path, 1))
    n_cut = len(rows(path, "SELECT DISTINCT col FROM events WHERE run_id = 1"))
    assert len(page.figures["splits"]) == n_cut and len(page.figures["components"]) == 4
    tips = [tip for figure in page.figures["splits"] for tip in figure["tips"]]
    assert any(tip.endswith("split at 1e+308, gain ∞") for tip in tips)
    assert all(figure["marks"]["circle"] for figure in page.figures["errors"])


@pytest.mark.parametrize("damage, cut", [
    ("UPDATE runs SET label = printf('%.*c', 2000000, 'L') WHERE id = 1", "label"),
    ("UPDATE runs SET notes = printf('%.*c', 2000000, 'N') WHERE id = 1", "notes"),
    ("""UPDATE runs SET params_json = '{"a": "' || printf('%.*c', 2000000, 'p') || '"}'
        WHERE id = 1""", "parameter value and the stored text"),
    ("""UPDATE runs SET params_json = '{"' || printf('%.*c', 2000000, 'k') || '": 1}'
        WHERE id = 1""", "parameter name and the stored text"),
    ("UPDATE runs SET params_json = printf('%.*c', 2000000, '<') WHERE id = 1",
     "stored text that is no JSON"),
])
def test_every_text_is_capped_on_the_page_with_the_cap_stated(run_db, tmp_path, damage, cut):
    path = copy_db(run_db, tmp_path / "long.db")
    with sqlite3.connect(path) as db:
        db.execute(damage)
    page = build_report(path, 1)
    assert len(page) < 300_000, cut
    assert "[cut: 1,000 of its 2,000,0" in page


def test_many_parameters_are_listed_up_to_the_cap(run_db, tmp_path):
    path = copy_db(run_db, tmp_path / "keys.db")
    with sqlite3.connect(path) as db:
        db.execute("UPDATE runs SET params_json = ? WHERE id = 1",
                   (json.dumps({f"k{i}": i for i in range(200_000)}),))
    page = build_report(path, 1)
    assert len(page) < 300_000
    assert "The list shows the first 200 of the 200,000 parameters." in page
    assert page.count("<li><code>k") == 200


def test_report_bounds_what_it_draws(run_db, tmp_path):
    # A huge stated width, a feature cut thousands of times, and a fit on 60 features.
    path = copy_db(run_db, tmp_path / "big.db")
    with sqlite3.connect(path) as db:
        db.execute("UPDATE runs SET n_cols = 20000000 WHERE id = 1")
        db.execute("INSERT INTO events (run_id, epoch, tree_id, iter_no, action, col, "
                   "left_interval_idx, split_value, n_cells_after, created_at) "
                   "SELECT 1, value % 2, 0, value, 'split', 0, 0, value / 5000.0, 2, 'now' "
                   "FROM generate_series(1, 5000)" if sqlite3.sqlite_version_info >= (3, 46)
                   else "WITH RECURSIVE n(value) AS (SELECT 1 UNION ALL SELECT value + 1 FROM n "
                   "WHERE value < 5000) INSERT INTO events (run_id, epoch, tree_id, iter_no, "
                   "action, col, left_interval_idx, split_value, n_cells_after, created_at) "
                   "SELECT 1, value % 2, 0, value, 'split', 0, 0, value / 5000.0, 2, 'now' "
                   "FROM n")
    html = build_report(path, 1)
    assert len(html) < 1_000_000
    page = parse(html)
    text = " ".join(page.text["splits"].split())
    n_unused = 20_000_000 - len(rows(path, "SELECT DISTINCT col FROM events WHERE run_id = 1"))
    assert f"Never cut ({n_unused:,} of 20,000,000 features): x" in text
    assert text.count(", x") < 60 and f"and {n_unused - 50:,} more" in text
    [cut] = [f for f in page.figures["splits"] if f["title"].startswith("Cuts of x0")]
    assert re.fullmatch(r"Cuts of x0 \(1,000 of 5,0\d\d points drawn, evenly spaced\)",
                        cut["title"])
    assert cut["marks"]["circle"] == 1000

    wide = str(tmp_path / "wide.db")
    rng = np.random.default_rng(3)
    x = rng.uniform(size=(300, 60))
    KAV.fit(x, x @ rng.normal(size=60), 2, n_trees=2, n_iter=120, min_interval_samples=1,
            colsample_bytree=1.0, verbosity=0, visualdb=wide)
    page = parse(build_report(wide))
    n_cut = len(rows(wide, "SELECT DISTINCT col FROM events"))
    assert n_cut > 24
    assert len(page.figures["splits"]) == 24
    assert f"The charts show the 24 of the {n_cut} features cut" in page.text["splits"]
    assert len(page.figures["components"]) == 24 + 1  # and the heat map
    assert "The charts show the 24 of the 60 features" in page.text["components"]


def wal_database(run_db, folder, pending):
    """A WAL-mode copy of run_db in `folder`: cleanly closed, or with changes still in its
    write-ahead log (the state a crashed writer leaves) and no -shm file."""
    path = os.path.join(folder, "runs.db")
    if not pending:
        with contextlib.closing(sqlite3.connect(run_db)) as source, \
                contextlib.closing(sqlite3.connect(path)) as target:
            source.backup(target)
        return path
    staging = os.path.join(folder, "staging")
    os.mkdir(staging)
    source = os.path.join(staging, "runs.db")
    with contextlib.closing(sqlite3.connect(run_db)) as origin:
        db = sqlite3.connect(source)
        origin.backup(db)
    db.execute("PRAGMA wal_autocheckpoint = 0")
    db.execute("UPDATE runs SET label = 'pending' WHERE id = 1")
    db.commit()
    shutil.copy(source, path)
    shutil.copy(source + "-wal", path + "-wal")
    db.close()
    shutil.rmtree(staging)
    return path


@pytest.fixture
def read_only_folder():
    folder = tempfile.mkdtemp()
    yield folder
    os.chmod(folder, 0o755)
    shutil.rmtree(folder)


def freeze(folder):
    for name in os.listdir(folder):
        os.chmod(os.path.join(folder, name), 0o444)
    os.chmod(folder, 0o555)


def test_reading_leaves_no_side_files(run_db, tmp_path):
    path = wal_database(run_db, tmp_path, pending=False)
    with open(path, "rb") as header:
        assert header.read(20)[18:] == b"\2\2"  # WAL mode
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    assert list(before) == ["runs.db"]
    build_report(path, 2)
    assert main([path, "--list"]) == 0
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == before


def test_a_read_only_folder(run_db, read_only_folder, capsys):
    clean = wal_database(run_db, read_only_folder, pending=False)
    freeze(read_only_folder)

    def report():
        html = build_report(clean, 2)
        return [sorted(os.listdir(read_only_folder)), "kav run 2" in html]
    assert unprivileged(report) == [["runs.db"], True]


def test_a_pending_log_in_a_read_only_folder_is_explained(run_db, read_only_folder):
    pending = wal_database(run_db, read_only_folder, pending=True)
    freeze(read_only_folder)
    assert sorted(os.listdir(read_only_folder)) == ["runs.db", "runs.db-wal"]

    def report():
        stderr = io.StringIO()
        with contextlib.redirect_stderr(stderr):
            code = main([pending, "--list"])
        return [code, stderr.getvalue()]
    code, error = unprivileged(report)
    assert code == 2 and error.count("\n") == 1, error
    assert error == (
        f"kav.report: {pending} is in WAL mode and its write-ahead log runs.db-wal holds "
        f"changes, but SQLite cannot create runs.db-shm in the read-only folder "
        f"{read_only_folder} to read them; copy the database with its -wal file to a "
        "writable folder\n")
    # Where the folder can be written, SQLite reads the log and the pending change shows.
    os.chmod(read_only_folder, 0o755)
    assert "pending" in build_report(pending, 1)


@pytest.mark.parametrize("argv", [["d/a\0b.db"], ["{db}", "-o", "d/r\0x.html"]])
def test_a_nul_in_a_path_is_refused(run_db, capsys, argv):
    code = main([arg.format(db=run_db) for arg in argv] + ["--run", "1"])
    error = capsys.readouterr().err
    assert code == 2 and error.count("\n") == 1
    assert re.fullmatch(r"kav\.report: the (database|output) path '.*\\x00.*' contains a NUL "
                        r"character\n", error), error


def test_a_run_that_never_finished_is_marked(run_db, tmp_path, capsys):
    path = copy_db(run_db, tmp_path / "killed.db")
    x, y = data()
    run = TrainingRun(x, y, 3, n_trees=2, n_iter=4, verbosity=0, visualdb=path)
    assert run.run_id == 3 and TrainingRun(x, y, 1, verbosity=0).run_id is None
    run.run(after_epoch=lambda _: True)  # one epoch, then the run is dropped unfinished
    del run
    assert main([path, "--list"]) == 0
    listed = capsys.readouterr().out.splitlines()
    assert [line.endswith("(never finished)") for line in listed] == [False, False, True]
    page = parse(build_report(path, 3))
    assert "This run never finished." in page.text["summary"]
    assert "state never finished" in " ".join(page.text["summary"].split())
    # Nothing but its parameters was recorded: the other sections are left out, not empty.
    assert set(page.text) == {"summary", "parameters"}
    assert "never finished" not in build_report(path, 2)


# ---- runs an estimator recorded ---------------------------------------------------------------

@pytest.fixture(scope="module")
def estimator_db(tmp_path_factory):
    """A run of KAVRegressor on named columns, with a target far from unit scale."""
    pandas = pytest.importorskip("pandas")
    from kav import KAVRegressor

    path = str(tmp_path_factory.mktemp("estimator") / "run.db")
    x, y = data()
    frame = pandas.DataFrame(x, columns=["carat", "depth", "table"])
    estimator = KAVRegressor(epochs=3, n_trees=2, n_iter=6, visualdb=path).fit(frame, 1e4 * y)
    return path, estimator


def test_an_estimators_run_is_shown_in_the_users_terms(estimator_db):
    path, estimator = estimator_db
    [(run_id, exponent, names)] = rows(path, "SELECT run_id, target_exponent, "
                                             "feature_names_json FROM estimator_runs")
    assert exponent < 0 and json.loads(names) == ["carat", "depth", "table"]
    page = parse(build_report(path, run_id))
    # The features by their column names.
    cut = {f["title"] for f in page.figures["splits"]}
    assert cut and cut <= {"Cuts of carat", "Cuts of depth", "Cuts of table"}
    assert "Component of carat" in {f["title"] for f in page.figures["components"]}
    # Errors in y's squared units, stage weights in y's units: what the run stored (for
    # y * 2**k) scaled back.
    [errors] = page.figures["errors"]
    stored = rows(path, "SELECT epoch, tree_id, err FROM training_errors WHERE "
                        "tree_id IS NOT NULL AND variant = 'train'")
    assert sorted(errors["tips"]) == sorted(
        f"epoch {e}, tree {t}: {fmt(err * 4.0 ** -exponent, 6)}" for e, t, err in stored)
    [weights] = page.figures["weights"]
    scalings = rows(path, "SELECT epoch, optimization_epoch, scaling FROM epoch_scalings")
    assert sorted(weights["tips"]) == sorted(
        f"stage {e} after epoch {o}: {fmt(s * 2.0 ** -exponent, 6)}" for e, o, s in scalings)
    last = estimator.model_.stage_predictors[-1]
    assert fmt(last.scaling_plus, 6) in weights["tips"][-1]  # the model's own weight
    assert "in y's units" in page.text["errors"] and "in y's units" in page.text["weights"]
    # The parameters as given, and what the fit received where the estimator derived it.
    text = " ".join(page.text["parameters"].split())
    assert "The parameters of KAVRegressor as they were given" in text
    assert re.search(r"alpha = 0\.0: the fit received [\d.e+-]+, alpha 0\.0 \+ "
                     r"alpha_per_sample 3e-05 × 150 rows fitted on × [\d.]+, the variance of "
                     rf"the target as fitted \(y × 2\^{exponent}\)", text), text
    assert re.search(r'decay = "auto": the fit received 0\.\d+, decay="auto"', text), text
    assert "fitted by KAVRegressor" in " ".join(page.text["summary"].split())


def test_an_estimators_record_is_escaped(estimator_db, tmp_path):
    path = copy_db(estimator_db[0], tmp_path / "hostile.db")
    hostile = ["<b>carat</b>", "</title><script>x</script>", "&amp;"]
    with sqlite3.connect(path) as db:
        db.execute("UPDATE estimator_runs SET feature_names_json = ?, estimator = ?",
                   (json.dumps(hostile), "<i>KAV</i>"))
    html = build_report(path)
    for raw in ("<b>carat", "<script>x", "<i>KAV"):
        assert raw not in html
    assert "&lt;b&gt;carat&lt;/b&gt;" in html and "&amp;amp;" in html


def test_a_run_of_kav_fit_keeps_its_own_terms(run_db):
    # Run 1 combined all trees of every stage: no choice to show, so no section of zeros.
    assert "combination" not in parse(build_report(run_db, 1)).text
    page = parse(build_report(run_db, 2))
    assert {f["title"] for f in page.figures["splits"]} <= {"Cuts of x0", "Cuts of x1",
                                                            "Cuts of x2"}
    assert "y's units" not in page.text["errors"] and "fitted by" not in page.text["summary"]


@pytest.mark.parametrize("damage, message", [
    ("UPDATE estimator_runs SET target_exponent = 5000",
     r"estimator_runs row \d+: target_exponent is 5000, expected a whole number within ±1100"),
    ("UPDATE estimator_runs SET feature_names_json = '[\"a\"]'",
     r"feature_names_json is '\[\"a\"\]', expected JSON text of the form the writer stores "
     r"\(not null or a list of 3 texts"),
    ("UPDATE estimator_runs SET derived_json = '{\"alpha\": 1}'",
     r"derived_json .* \('alpha' is not an object with a value and a meaning\)"),
    ("UPDATE estimator_runs SET params_json = '[]'", r"params_json is '\[\]', expected JSON"),
])
def test_a_damaged_estimator_record_is_a_one_line_error(estimator_db, tmp_path, capsys, damage,
                                                        message):
    path = copy_db(estimator_db[0], tmp_path / "damaged.db")
    with sqlite3.connect(path) as db:
        db.execute(damage)
    assert main([path, "-o", str(tmp_path / "report.html")]) == 2
    error = capsys.readouterr().err
    assert error.startswith("kav.report: malformed run database: ") and error.count("\n") == 1
    assert re.search(message, error), error


def test_a_record_the_database_refuses_is_a_warning(tmp_path):
    pytest.importorskip("sklearn")
    from kav import KAVRegressor

    path = str(tmp_path / "run.db")
    with sqlite3.connect(path) as db:  # an object of that name that takes no rows
        db.execute("CREATE VIEW estimator_runs AS SELECT 1 AS run_id")
    x, y = data()
    with pytest.warns(RuntimeWarning, match=r"could not take the estimator's record of run 1 "
                                            r".*The model is complete"):
        estimator = KAVRegressor(epochs=2, n_trees=2, n_iter=4, visualdb=path).fit(x, y)
    assert estimator.n_epochs_ == 2 and rows(path, "SELECT COUNT(*) FROM runs") == [(1,)]
    assert "Cuts of x0" in build_report(path)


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


def test_a_database_made_before_the_stages_classes_is_reported_as_before(run_db, tmp_path):
    # The columns a database gained for classifiers (the run's loss, the class of every stage)
    # taken out again: the report reads such a file, and shows what it showed.
    old = copy_db(run_db, tmp_path / "runs.db")
    with sqlite3.connect(old) as db:
        db.execute("ALTER TABLE runs DROP COLUMN loss")
        db.execute("ALTER TABLE runs DROP COLUMN n_classes")
        for table, added in (("combined_grids", ("class",)), ("epoch_scalings", ("class",)),
                             ("training_errors", ("class",)), ("combination_choices", ("class",)),
                             ("combination_candidates", ("class",))):
            kept = [r[1] for r in db.execute(f"PRAGMA table_info({table})") if r[1] not in added]
            db.execute(f"CREATE TABLE before_{table} AS SELECT {', '.join(kept)} FROM {table}")
            db.execute(f"DROP TABLE {table}")
            db.execute(f"ALTER TABLE before_{table} RENAME TO {table}")
    before, now = parse(build_report(old, 2)), parse(build_report(run_db, 2))
    assert before.figures == now.figures
    assert all(before.text[section] == now.text[section] for section in now.text
               if section != "summary")
    assert "loss squared error (regression)" in " ".join(before.text["summary"].split())
    # A fit into such a database keeps its runs and adds the new one with its classes.
    x, y = data()
    KAV.fit(x, y, 2, n_trees=2, n_iter=4, verbosity=0, visualdb=old)
    assert rows(old, "SELECT id, loss FROM runs") == [(1, None), (2, None), (3, "squared_error")]
    assert rows(old, "SELECT DISTINCT class FROM combined_grids") == [(0,)]
    assert "kav run 3" in build_report(old, 3)
