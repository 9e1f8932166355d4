"""The HTML page of the run report: one self-contained file with inline CSS, inline SVG
figures and a short inline script, and no reference to anything outside the file.

Everything read from the database is outside input and goes through html.escape.
"""

from __future__ import annotations

import json
import math
from collections import defaultdict
from html import escape
from statistics import mean, median

from kav.report.database import RunData
from kav.report.svg import Chart, color, fmt, heatmap

STYLE = """
body{font:14px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;color:#222;
  margin:0 auto;max-width:1320px;padding:0 24px 48px}
h1{font-size:24px;margin:24px 0 4px}h2{font-size:19px;margin:32px 0 8px;
  border-bottom:1px solid #ddd;padding-bottom:4px}h3{font-size:15px;margin:16px 0 4px}
nav a{margin-right:14px}p.note{color:#555;max-width:900px}
table{border-collapse:collapse;margin:8px 0}td,th{border:1px solid #ddd;padding:3px 8px;
  text-align:left;vertical-align:top}th{background:#f4f4f4}td.num{text-align:right;
  font-variant-numeric:tabular-nums}
.figures{display:flex;flex-wrap:wrap;gap:10px}
svg.chart{background:#fff;border:1px solid #e4e4e4}svg .frame{fill:none;stroke:#999}
svg .grid{stroke:#eee}svg text{font:11px system-ui,sans-serif;fill:#333}
svg .chart-title{font-size:13px;font-weight:600}svg .axis-label{font-size:12px}
code{background:#f4f4f4;padding:0 3px}details{margin:8px 0}
ul.params{columns:2 420px;list-style:none;padding:0;margin:8px 0}
ul.params li{padding:1px 0;break-inside:avoid;overflow-wrap:anywhere}
"""

# Measures every figure once the page is laid out and records the result on the elements,
# so that a headless browser can tell (through the DOM) that the figures are drawn.
SCRIPT = """
(function () {
  var figures = document.querySelectorAll('svg.chart'), drawn = 0;
  for (var i = 0; i < figures.length; i++) {
    var svg = figures[i], marks = svg.querySelector('g.marks');
    var area = svg.getBoundingClientRect(), box = marks ? marks.getBBox() : null;
    var ok = !!box && marks.childElementCount > 0 && area.width > 0 && area.height > 0 &&
             (box.width > 0 || box.height > 0);
    svg.setAttribute('data-drawn', ok ? 'yes' : 'no');
    if (ok) drawn++;
  }
  document.body.setAttribute('data-figures', String(figures.length));
  document.body.setAttribute('data-figures-drawn', String(drawn));
})();
"""

SECTIONS = [("parameters", "Parameters"), ("errors", "Training error"),
            ("weights", "Stage weights"), ("combination", "Combination choices"),
            ("splits", "Split events"), ("components", "Final component states")]


def _table(header, rows, numeric=()) -> str:
    head = ("<thead><tr>" + "".join(f"<th>{escape(h)}</th>" for h in header) + "</tr></thead>"
            if header else "")
    body = []
    for row in rows:
        cells = []
        for k, cell in enumerate(row):
            text = cell if isinstance(cell, Markup) else escape(
                fmt(cell) if isinstance(cell, float) else ("–" if cell is None else str(cell)))
            cls = ' class="num"' if k in numeric else ""
            cells.append(f"<td{cls}>{text}</td>")
        body.append("<tr>" + "".join(cells) + "</tr>")
    return f"<table>{head}<tbody>{''.join(body)}</tbody></table>"


class Markup(str):
    """Text that is already safe HTML (built here from escaped parts)."""


def _flatten(value, prefix=""):
    if isinstance(value, dict) and value:
        for key, item in value.items():
            yield from _flatten(item, f"{prefix}.{key}" if prefix else str(key))
    else:
        yield prefix, value


def _json_text(value) -> str:
    return "null" if value is None else json.dumps(value)


def _feature(col) -> str:
    return f"x{col}"


def _figures(parts) -> str:
    return '<div class="figures">' + "".join(parts) + "</div>"


def _empty(what) -> str:
    return f'<p class="note">The run recorded no {escape(what)}.</p>'


# ---- sections ----------------------------------------------------------------------------------

def _summary(data: RunData, source: str, all_runs: list) -> str:
    run = data.run
    epochs = sorted({row[0] for row in data.combined} | {row[0] for row in data.errors})
    trees = sorted({row[1] for row in data.errors if row[1] is not None})
    rows = [("database", source), ("run id", run.id), ("created at", run.created_at),
            ("label", run.label), ("run type", run.run_type),
            ("training data", f"{run.n_rows} rows × {run.n_cols} features"),
            ("epochs recorded", len(epochs)), ("trees per epoch", len(trees)),
            ("split events", len(data.events)), ("notes", run.notes)]
    others = [r.id for r in all_runs if r.id != run.id]
    text = _table(None, rows)
    if others:
        text += (f'<p class="note">The database holds {len(all_runs)} runs; the others are '
                 f'{escape(", ".join(map(str, others)))} (choose one with <code>--run ID</code>).'
                 "</p>")
    return text


def _parameters(data: RunData) -> str:
    try:
        params = json.loads(data.run.params_json)
    except (TypeError, ValueError):
        return ('<p class="note">The parameter text is not valid JSON; it reads:</p><pre>'
                + escape(str(data.run.params_json)) + "</pre>")
    items = "".join(f"<li><code>{escape(key or '(value)')}</code> = "
                    f"{escape(_json_text(value))}</li>" for key, value in _flatten(params))
    return (f'<ul class="params">{items}</ul>'
            + "<details><summary>parameter text as stored</summary><pre>"
            + escape(data.run.params_json) + "</pre></details>")


def _errors(data: RunData) -> str:
    if not data.errors:
        return _empty("training errors")
    chart = Chart("Training error per epoch", "epoch", "mean squared error", yscale="auto")
    chart.xticklabels = {e: str(e) for e in sorted({row[0] for row in data.errors})}
    for variant, dash in (("train", None), ("test", "5 3")):
        trees = [(e, t, err) for e, t, err, v in data.errors if v == variant and t is not None]
        stage = [(e, err) for e, t, err, v in data.errors if v == variant and t is None]
        if trees:
            chart.points([e for e, _, _ in trees], [err for _, _, err in trees],
                         f"trees ({variant})", "#9aa5b1", radius=3,
                         titles=[f"epoch {e}, tree {t}: {fmt(err, 6)}" for e, t, err in trees])
            per_epoch = defaultdict(list)
            for e, _, err in trees:
                per_epoch[e].append(err)
            epochs = sorted(per_epoch)
            chart.line(epochs, [mean(per_epoch[e]) for e in epochs], f"mean of trees ({variant})",
                       "#1f77b4", dash=dash, width=2)
        if stage:
            chart.line([e for e, _ in stage], [err for _, err in stage],
                       f"combined stage ({variant})", "#d62728", dash=dash or "2 2", width=1.4)
    by_epoch, combined = defaultdict(list), {}
    for e, tree, err, variant in data.errors:
        if variant == "train" and tree is None:
            combined[e] = err
        elif variant == "train":
            by_epoch[e].append((err, tree))
    rows = []
    for e in sorted(set(by_epoch) | set(combined)):
        trees = by_epoch.get(e, [])
        errs = [err for err, _ in trees]
        rows.append((e, min(errs) if errs else None, mean(errs) if errs else None,
                     max(errs) if errs else None, min(trees)[1] if trees else None,
                     combined.get(e)))
    note = ('<p class="note">Every epoch fits its trees to that epoch\'s boosting target, the '
            "residual the previous epochs left; a tree's error is its mean squared error on "
            "that target, so the errors fall as training removes what the stages explain. The "
            "combined stage's error is the diagnostic recorded for the aggregated grid with its "
            "provisional weights, before the least-squares re-weighting of all stages; it is "
            "not the error of the stage in the final model. The run database does not hold the "
            "model's error after each re-weighting (the console log prints it, and "
            "<code>kav.plot.training_curve</code> replays it from the model and its training "
            "data).</p>")
    return note + _figures([chart.svg()]) + _table(
        ["epoch", "best tree", "mean of trees", "worst tree", "best tree id",
         "combined stage (provisional weights)"], rows, numeric=(1, 2, 3, 5))


def _weights(data: RunData) -> str:
    parts = []
    if data.scalings:
        chart = Chart("Stage weights (scaling_plus) over the re-weighting epochs",
                      "epoch of the re-weighting", "scaling_plus", yscale="auto")
        stages = sorted({row[0] for row in data.scalings})
        for k in stages:
            series = [(opt, s) for e, s, opt in data.scalings if e == k]
            chart.line([o for o, _ in series], [s for _, s in series], f"stage {k}", color(k))
            chart.points([o for o, _ in series], [s for _, s in series], None, color(k),
                         radius=2.5, titles=[f"stage {k} after epoch {o}: {fmt(s, 6)}"
                                             for o, s in series])
        parts.append(_figures([chart.svg()]))
    else:
        parts.append(_empty("stage weights"))
    if data.combined:
        last = {}
        for e, s, opt in data.scalings:
            last[e] = s
        rows = [(e, energy, plus, minus, last.get(e)) for e, energy, plus, minus, _ in
                data.combined]
        parts.append(_table(["stage", "energy", "scaling_plus after its epoch",
                             "scaling_minus after its epoch", "final scaling_plus"], rows,
                            numeric=(1, 2, 3, 4)))
    note = ('<p class="note">After every epoch the weights of all stages so far are fitted again '
            "by least squares against the training target; the run records the positive weight "
            "(scaling_plus) of every stage at every re-weighting.</p>")
    return note + "".join(parts)


def _combination(data: RunData) -> str:
    if not data.choices:
        return _empty("combination choices")
    chart = Chart("Candidate scores per epoch (distance to the chosen tree)", "epoch", "score",
                  yscale="linear")
    best = [(e, s, t) for e, t, s, is_best in data.candidates if is_best]
    rest = [(e, s, t) for e, t, s, is_best in data.candidates if not is_best]
    chart.points([e for e, _, _ in rest], [s for _, s, _ in rest], "candidate", "#1f77b4",
                 radius=3.5, titles=[f"epoch {e}, tree {t}: {fmt(s, 6)}" for e, s, t in rest])
    chart.points([e for e, _, _ in best], [s for _, s, _ in best], "chosen (best)", "#d62728",
                 radius=4.5, titles=[f"epoch {e}, tree {t} (best): {fmt(s, 6)}"
                                     for e, s, t in best])
    rows = []
    for epoch, method, best_index, candidates_json in data.choices:
        try:
            candidates = json.loads(candidates_json)
            items = []
            for c in candidates:
                text = escape(f"tree {c.get('tree_id')}: {fmt(c.get('score'))}")
                items.append(f"<b>{text}</b>" if c.get("tree_id") == best_index else text)
            listed = Markup(", ".join(items))
        except (TypeError, ValueError, AttributeError):
            listed = str(candidates_json)
        rows.append((epoch, method, best_index, listed))
    note = ('<p class="note">Bagged aggregation keeps the trees nearest to the medoid tree '
            "(the best index) and combines them; a candidate's score is its distance to that "
            "tree. Without a best index all trees were combined.</p>")
    figure = _figures([chart.svg()]) if data.candidates else ""
    return note + figure + _table(["epoch", "method", "best tree", "kept candidates (score)"],
                                  rows)


def _splits(data: RunData) -> str:
    if not data.events:
        return _empty("split events")
    n_trees = max((row[1] or 0) for row in data.events) + 1
    last_iter = max(row[2] for row in data.events) + 1
    by_col = defaultdict(list)
    for row in data.events:
        by_col[row[4]].append(row)
    epochs = sorted({row[0] for row in data.events if row[0] is not None})
    charts, rows = [], []
    for col in sorted(by_col):
        events = by_col[col]
        chart = Chart(f"Cuts of {_feature(col)}", "epoch (then tree, then iteration)",
                      "split value", width=430, height=250)
        chart.xticklabels = {e: str(e) for e in epochs}
        chart.xlim = (epochs[0], epochs[-1] + 1) if epochs else None
        for action, shade in (("split", "#1f77b4"), ("resplit", "#ff7f0e")):
            chosen = [r for r in events if r[3] == action]
            if not chosen:
                continue
            xs = [(r[0] or 0) + ((r[1] or 0) + r[2] / last_iter) / n_trees for r in chosen]
            chart.points(xs, [r[5] for r in chosen], action, shade, radius=2.5,
                         titles=[f"epoch {r[0]}, tree {r[1]}, iteration {r[2]}: {action} at "
                                 f"{fmt(r[5], 6)}, gain {fmt(r[6], 4)}" for r in chosen])
        charts.append(chart.svg())
        values = [r[5] for r in events if r[5] is not None and math.isfinite(r[5])]
        gains = [r[6] for r in events if r[6] is not None and math.isfinite(r[6])]
        rows.append((_feature(col), sum(r[3] == "split" for r in events),
                     sum(r[3] == "resplit" for r in events), sum(gains) if gains else None,
                     min(values) if values else None, median(values) if values else None,
                     max(values) if values else None,
                     min(r[0] for r in events), max(r[0] for r in events)))
    n_cols = data.run.n_cols if isinstance(data.run.n_cols, int) else 0
    unused = sorted(set(range(n_cols)) - set(by_col))
    note = ('<p class="note">Where and when every feature was cut: one point per split or '
            "resplit, placed along the run (epoch, then tree, then iteration) at the value of "
            "the cut. Hover a point for its details.</p>")
    tail = (f'<p class="note">Never cut: {escape(", ".join(map(_feature, unused)))}.</p>'
            if unused else "")
    return note + _table(["feature", "splits", "resplits", "total gain", "lowest cut",
                          "median cut", "highest cut", "first epoch", "last epoch"], rows,
                         numeric=(1, 2, 3, 4, 5, 6, 7, 8)) + tail + _figures(charts)


def _components(data: RunData) -> str:
    parts = []
    grids = []
    for epoch, _, _, _, grid_json in data.combined:
        try:
            grids.append((epoch, json.loads(grid_json)))
        except (TypeError, ValueError):
            continue
    if grids:
        n_features = max(len(g.get("backbone_values") or []) for _, g in grids)
        charts = []
        for col in range(n_features):
            charts.append(_component_chart(col, grids))
        parts.append('<p class="note">The grid every epoch ended with (its stage\'s combined '
                     "grid tensor), one chart per feature: the factor b·e^t of the positive "
                     "part (solid) and b·e^−t of the negative part (dashed) over the feature's "
                     "split values, one colour per epoch. The outer intervals reach to "
                     "infinity and are cut at a margin beyond the outermost split.</p>")
        parts.append(_stage_table(grids))
        parts.append(_figures(charts))
    else:
        parts.append(_empty("combined grids"))
    if data.final_components:
        counts = defaultdict(list)
        for epoch, _, col, intervals, _ in data.final_components:
            counts[(epoch, col)].append(intervals)
        epochs = sorted({e for e, _ in counts})
        cols = sorted({c for _, c in counts})
        matrix = [[mean(counts[(e, c)]) if (e, c) in counts else float("nan") for c in cols]
                  for e in epochs]
        parts.append('<h3>Intervals of the trees</h3><p class="note">The last recorded state of '
                     "every tree's components: the mean number of intervals per feature over "
                     "the trees of each epoch.</p>")
        parts.append(_figures([heatmap("Mean intervals per tree", matrix,
                                       [f"epoch {e}" for e in epochs],
                                       [_feature(c) for c in cols], "mean intervals")]))
    return "".join(parts)


def _feature_values(grid: dict, key: str, col: int):
    """The numbers of one feature in a stored grid, or None when the text lacks them."""
    try:
        return [float(v) for v in grid[key][col]]
    except (KeyError, IndexError, TypeError, ValueError):
        return None


def _component_chart(col: int, grids: list) -> str:
    splits = [s for _, g in grids for s in (_feature_values(g, "splits", col) or [])
              if math.isfinite(s)]
    if splits:
        lo, hi = min(splits), max(splits)
        margin = 0.1 * (hi - lo) or 0.5
        lo, hi = lo - margin, hi + margin
    else:
        lo, hi = 0.0, 1.0
    chart = Chart(f"Component of {_feature(col)}", _feature(col), "factor", width=430,
                  height=250, yscale="auto")
    for epoch, grid in grids:
        cuts = _feature_values(grid, "splits", col)
        backbone = _feature_values(grid, "backbone_values", col)
        tilt = _feature_values(grid, "tilt_values", col)
        if cuts is None or not backbone or tilt is None:
            continue
        # A split value belongs to the interval on its right, as in prediction.
        inside = [s for s in cuts if lo < s < hi]
        first = sum(1 for s in cuts if s <= lo)
        edges = [lo] + inside + [hi]
        idx = range(first, min(first + len(inside) + 1, len(backbone), len(tilt)))
        shade = color(epoch)
        chart.steps(edges, [backbone[i] * math.exp(tilt[i]) for i in idx], f"epoch {epoch}",
                    shade)
        chart.steps(edges, [backbone[i] * math.exp(-tilt[i]) for i in idx], None, shade,
                    dash="5 3")
    return chart.svg()


def _stage_table(grids: list) -> str:
    rows = []
    for epoch, grid in grids:
        intervals = [str(len(b)) for b in grid.get("backbone_values") or []]
        rows.append((epoch, grid.get("lambda_plus"), grid.get("lambda_minus"),
                     " · ".join(intervals)))
    return _table(["epoch", "λ+", "λ−", "intervals per feature"], rows, numeric=(1, 2))


# ---- page --------------------------------------------------------------------------------------

def render(data: RunData, source: str, all_runs: list) -> str:
    run = data.run
    title = f"kav run {run.id}"
    bodies = {"parameters": _parameters(data), "errors": _errors(data),
              "weights": _weights(data), "combination": _combination(data),
              "splits": _splits(data), "components": _components(data)}
    nav = "".join(f'<a href="#{key}">{escape(name)}</a>' for key, name in SECTIONS)
    sections = "".join(f'<section id="{key}"><h2>{escape(name)}</h2>{bodies[key]}</section>'
                       for key, name in SECTIONS)
    return ("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
            "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
            "style-src 'unsafe-inline'; script-src 'unsafe-inline'\">"
            f"<title>{escape(title)} — {escape(source)}</title><style>{STYLE}</style></head>"
            f"<body><h1>{escape(title)}</h1><nav>{nav}</nav>"
            f'<section id="summary">{_summary(data, source, all_runs)}</section>{sections}'
            f"<script>{SCRIPT}</script></body></html>\n")
