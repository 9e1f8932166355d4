"""The run database a boosted fit writes when given visualdb."""

import json
import sqlite3
import warnings

import numpy as np
import pytest

from kav import KAV

TABLES = ["runs", "events", "residual_updates", "residual_update_blobs",
          "error_reduction_summaries", "combined_grids", "epoch_scalings", "component_states",
          "f_component_stats", "training_errors", "combination_choices",
          "combination_candidates"]


def data(n=120, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(n, 3))
    return x, np.sin(4 * x[:, 0]) - x[:, 1] + 0.1 * rng.normal(size=n)


def fit(path=None, **kwargs):
    x, y = data()
    options = dict(epochs=2, n_trees=3, n_iter=4, verbosity=0, visualdb=path)
    options.update(kwargs)
    return KAV.fit(x, y, **options)


def rows(path, sql, *params):
    with sqlite3.connect(path) as db:
        return db.execute(sql, params).fetchall()


@pytest.fixture(scope="module")
def run_db(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("db") / "run.db")
    fit(path, similarity_threshold=0.5)
    return path


def test_schema(run_db):
    tables = [r[0] for r in rows(run_db, "SELECT name FROM sqlite_master WHERE type='table' "
                                         "ORDER BY rowid")]
    assert tables == TABLES
    columns = [r[1] for r in rows(run_db, "PRAGMA table_info(component_states)")]
    assert columns[-4:] == ["backbone_data", "tilt_data", "lambda_plus", "lambda_minus"]
    assert rows(run_db, "PRAGMA journal_mode") == [("wal",)]
    assert len(rows(run_db, "SELECT name FROM sqlite_master WHERE type='index' "
                            "AND name LIKE 'idx_%'")) == 9


def test_run_row_and_counts(run_db):
    [(run_id, label, params_json, n_rows, n_cols, run_type)] = rows(
        run_db, "SELECT id, label, params_json, n_rows, n_cols, run_type FROM runs")
    assert (label, n_rows, n_cols, run_type) == (None, 120, 3, "single_grid_tensor")
    params = json.loads(params_json)
    assert list(params) == ["epochs", "decay", "sp_params", "seed", "log_level", "visualdb_path"]
    assert params["visualdb_path"] == run_db and params["sp_params"]["n_trees"] == 3
    for table in ("events", "component_states", "f_component_stats", "training_errors",
                  "combined_grids", "epoch_scalings", "combination_choices",
                  "combination_candidates"):
        assert rows(run_db, f"SELECT COUNT(*) FROM {table} WHERE run_id = ?", run_id)[0][0] > 0
    for table in ("residual_updates", "residual_update_blobs", "error_reduction_summaries"):
        assert rows(run_db, f"SELECT COUNT(*) FROM {table}") == [(0,)]


def test_representative_rows(run_db):
    # Every tree of every epoch reports its training error; each epoch its combined error.
    errors = rows(run_db, "SELECT epoch, tree_id, variant FROM training_errors "
                          "ORDER BY epoch, tree_id")
    assert sorted(e for e in errors if e[1] is not None) == \
        [(e, t, "train") for e in range(2) for t in range(3)]
    assert sorted(e for e in errors if e[1] is None) == [(0, None, "train"), (1, None, "train")]
    # Split events: actions are texts, errors decrease by the gain.
    for action, gain, before, after, cells in rows(
            run_db, "SELECT action, gain, err_before, err_after, n_cells_after FROM events"):
        assert action in ("split", "resplit") and cells >= 2
        assert after == pytest.approx(before - gain, rel=1e-9, abs=1e-9)
    # Component snapshots carry their interval bounds and values as little-endian float64.
    for data_blob, count, backbone in rows(
            run_db, "SELECT data, intervals_count, backbone_data FROM component_states "
                    "WHERE intervals_count > 1 LIMIT 5"):
        values = np.frombuffer(data_blob, dtype="<f8")
        assert len(values) == 3 * count and values[0] == -np.inf and values[2 * count - 1] == np.inf
        assert len(np.frombuffer(backbone, dtype="<f8")) == count
    # Epoch scalings: after epoch e, one row per stage k <= e.
    assert rows(run_db, "SELECT epoch, optimization_epoch FROM epoch_scalings "
                        "ORDER BY optimization_epoch, epoch") == [(0, 0), (0, 1), (1, 1)]
    # The medoid choice of each epoch and its candidates.
    for epoch, method, best, candidates in rows(
            run_db, "SELECT epoch, method, best_index, candidates_json FROM combination_choices"):
        assert method == "BaggedTwoTensor"
        kept = json.loads(candidates)
        assert [list(c) for c in kept] == [["score", "tree_id"]] * len(kept)
        assert kept[0]["tree_id"] == best
        assert rows(run_db, "SELECT tree_id FROM combination_candidates WHERE epoch = ? "
                            "AND is_best = 1", epoch) == [(best,)]
    grid, f_plus = rows(run_db, "SELECT grid_json, f_plus_json FROM combined_grids "
                                "WHERE epoch = 0")[0]
    grid = json.loads(grid)
    assert list(grid) == sorted(grid)
    assert grid["intervals"][0][0][0] is None and len(json.loads(f_plus)) == 120


def test_a_second_run_appends(tmp_path):
    path = str(tmp_path / "run.db")
    fit(path)
    events = rows(path, "SELECT COUNT(*) FROM events")[0][0]
    fit(path, seed=7)
    assert [r[0] for r in rows(path, "SELECT id FROM runs ORDER BY id")] == [1, 2]
    assert rows(path, "SELECT COUNT(*) FROM events WHERE run_id = 1")[0][0] == events


def test_no_database_without_visualdb(tmp_path, monkeypatch, capfd):
    monkeypatch.chdir(tmp_path)
    fit(None, verbosity=1)
    assert list(tmp_path.iterdir()) == []
    assert "database" not in capfd.readouterr().out


def test_unopenable_database_fails_before_the_first_epoch(tmp_path, capfd):
    with pytest.raises(OSError, match="^Failed to open sqlite database for logging: "):
        fit(str(tmp_path / "missing" / "run.db"), verbosity=1)
    assert "Fitting epoch" not in capfd.readouterr().out


def test_a_failed_fit_leaves_telemetry_off(tmp_path, capfd):
    x, y = data()
    x[5, 1] = np.nan
    with pytest.raises(ValueError):
        KAV.fit(x, y, epochs=1, n_trees=2, verbosity=1, visualdb=str(tmp_path / "run.db"))
    capfd.readouterr()
    fit(None, verbosity=1)
    out = capfd.readouterr().out
    assert "[WARN]" not in out and "Fitting epoch 1" in out


def test_a_failed_final_write_returns_the_model_and_warns_at_any_verbosity(tmp_path, capfd):
    path = str(tmp_path / "run.db")
    fit(path, epochs=0)
    with sqlite3.connect(path) as db:  # the run row can be written, the telemetry cannot
        db.execute("CREATE TRIGGER refuse BEFORE INSERT ON training_errors "
                   "BEGIN SELECT RAISE(ABORT, 'no room for training errors'); END")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model, _ = fit(path)
    assert capfd.readouterr().out == ""
    [warning] = caught
    assert warning.category is RuntimeWarning
    message = str(warning.message)
    assert message.startswith(f"the run database {path} could not be written at the end of the "
                              "fit (no room for training errors): ")
    assert "telemetry records of this fit were lost" in message
    assert message.endswith("only its run row (id 2) is stored. The returned model is complete.")
    reference, _ = fit(None)
    x, _ = data()
    assert np.array_equal(model.predict(x), reference.predict(x))
    assert rows(path, "SELECT COUNT(*) FROM runs") == [(2,)]
    assert rows(path, "SELECT COUNT(*) FROM events") == [(0,)]
