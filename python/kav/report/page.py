"""The HTML page of the run report: one self-contained file with inline CSS, inline SVG
figures and a short inline script, and no reference to anything outside the file.

Everything read from the database is outside input and goes through html.escape.
"""

from __future__ import annotations

import json
import math
from collections import defaultdict
from dataclasses import replace
from html import escape
from statistics import mean, median

from kav.report.database import RunData, short
from kav.report.svg import Chart, color, evenly, fmt, heatmap

# What one page draws at most, whatever the size of the run: the page says where a cap applies.
MAX_FEATURES = 24  # feature charts per section and heat-map columns
MAX_STAGES = 20  # stages drawn as lines of one chart
MAX_ROWS = 200  # rows of a table or of the heat map
MAX_LISTED = 50  # names listed in one sentence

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
p.warning{background:#fff3cd;border:1px solid #e0c36a;padding:8px 12px;max-width:900px}
p.cap{color:#8a5300}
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
                fmt(cell) if isinstance(cell, float) else ("–" if cell is None else short(cell)))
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


def _figures(parts) -> str:
    return '<div class="figures">' + "".join(parts) + "</div>"


def _cap(text: str) -> str:
    return f'<p class="note cap">{escape(text)}</p>'


def _listed(items: list, total: int) -> str:
    """At most MAX_LISTED of `total` names, and how many more there are."""
    shown = ", ".join(map(str, items[:MAX_LISTED]))
    return shown + (f" and {total - MAX_LISTED:,} more" if total > MAX_LISTED else "")


def _top(weights: dict, cap: int) -> list:
    """The `cap` keys of largest weight (ties: smallest key first), in key order."""
    chosen = sorted(weights, key=lambda key: (-weights[key], key))[:cap]
    return sorted(chosen)


def _rows_capped(rows: list, what: str) -> str:
    """A note when a table shows only an even selection of its rows."""
    return (_cap(f"The table shows {MAX_ROWS} of the {len(rows):,} {what}, evenly spaced "
                 "(the first and the last included).") if len(rows) > MAX_ROWS else "")


# ---- sections ----------------------------------------------------------------------------------

def _summary(data: RunData, source: str, all_runs: list) -> str:
    run = data.run
    epochs = sorted({row[0] for row in data.combined} | {row[0] for row in data.errors})
    trees = sorted({row[1] for row in data.errors if row[1] is not None})
    rows = [("database", source), ("run id", run.id), ("created at", run.created_at),
            ("label", run.label), ("run type", run.run_type),
            ("training data", f"{run.n_rows} rows × {run.n_cols} features"),
            ("loss", _loss_text(run)),
            ("epochs recorded", len(epochs)), ("trees per epoch", len(trees)),
            ("split events", len(data.events)), ("notes", run.notes)]
    if data.estimator is not None:
        rows.insert(5, ("fitted by", data.estimator.estimator))
    others = [r.id for r in all_runs if r.id != run.id]
    text = ""
    if not run.finished:
        text += ('<p class="warning" id="unfinished"><b>This run never finished.</b> Its fit '
                 "stopped (it was killed or interrupted, or the final write of its records "
                 "failed) before it recorded anything but its run row: a fit writes every "
                 "record at its end, in one transaction. Only its parameters and data shape are "
                 "known; no model of it exists in this database.</p>")
        rows.insert(2, ("state", "never finished"))
    text += _table(None, rows)
    if others:
        text += (f'<p class="note">The database holds {len(all_runs)} runs; the others are '
                 f'{escape(_listed(others, len(others)))} (choose one with <code>--run ID</code>).'
                 "</p>")
    return text


def _loss_text(run) -> str:
    if not run.log_loss:
        return "squared error (regression)"
    if run.n_outputs == 1:
        return (f"log-loss of {run.n_classes} classes: one raw score, the log-odds of class 1, "
                "whose stages every record of a stage belongs to")
    return (f"log-loss of {run.n_classes} classes: a raw score per class (softmax), each its "
            "own sequence of stages; the records of a stage name its class")


def _stage_name(data: RunData, epoch: int, k: int) -> str:
    """A stage as the page names it: its epoch, and its class where there is a raw score per
    class."""
    return str(epoch) if data.run.n_outputs == 1 else f"{epoch}, class {k}"


def _parameters(data: RunData) -> str:
    recorded = _recorded_parameters(data)
    record = data.estimator
    if record is None:
        return recorded
    items = []
    for name, value in list(record.params.items())[:MAX_ROWS]:
        text = f"<li><code>{escape(short(name))}</code> = {escape(short(_json_text(value)))}"
        if name in record.derived:
            received, meaning = record.derived[name]
            shown = fmt(received, 6) if isinstance(received, float) else _json_text(received)
            text += escape(short(f": the fit received {shown}, {meaning}"))
        items.append(text + "</li>")
    cap = (_cap(f"The list shows the first {MAX_ROWS} of the {len(record.params):,} "
                "parameters.") if len(record.params) > MAX_ROWS else "")
    return (f'<p class="note">The parameters of {escape(short(record.estimator))} as they were '
            "given. Where the estimator derived what the fit received from them, the line says how; "
            + ("the penalties act on the working responses of the log-loss."
               if data.run.log_loss else
               f"the penalties act on the target as fitted, y × 2^{record.target_exponent}.")
            + f"</p><ul class=\"params\">{''.join(items)}</ul>" + cap
            + "<details><summary>the parameters as the fit recorded them</summary>"
            + recorded + "</details>")


def _recorded_parameters(data: RunData) -> str:
    stored = data.run.params_json
    try:
        flat = list(_flatten(json.loads(stored)))
    except (ValueError, RecursionError):
        return ('<p class="note">The parameter text is not valid JSON; it reads:</p><pre>'
                + escape(short(stored)) + "</pre>")
    items = "".join(f"<li><code>{escape(short(key or '(value)'))}</code> = "
                    f"{escape(short(_json_text(value)))}</li>" for key, value in flat[:MAX_ROWS])
    cap = (_cap(f"The list shows the first {MAX_ROWS} of the {len(flat):,} parameters.")
           if len(flat) > MAX_ROWS else "")
    return (f'<ul class="params">{items}</ul>' + cap
            + "<details><summary>parameter text as stored</summary><pre>"
            + escape(short(stored)) + "</pre></details>")


def _in_target_units(data: RunData) -> RunData:
    """The run with its errors and stage weights in y's units: an estimator's fit records
    those of y * 2**k (see kav._run_record). A run of KAV.fit is shown as it is."""
    k = data.estimator.target_exponent if data.estimator is not None else 0
    if k == 0:
        return data

    def scaled(value, power):
        return None if value is None else _times_power_of_two(value, -power * k)

    return replace(
        data,
        errors=[(e, t, scaled(err, 2), v, k) for e, t, err, v, k in data.errors],
        scalings=[(e, scaled(s, 1), opt, k) for e, s, opt, k in data.scalings],
        combined=[(e, energy, scaled(plus, 1), scaled(minus, 1), grid, k)
                  for e, energy, plus, minus, grid, k in data.combined])


def _times_power_of_two(value: float, exponent: int) -> float:
    """value * 2**exponent, infinite where that overflows the floats."""
    try:
        return math.ldexp(value, exponent)
    except OverflowError:
        return math.copysign(math.inf, value)


def _units_note(data: RunData, what: str) -> str:
    if data.estimator is None:
        return ""
    return (f" {what} are in y's units: the estimator fitted y × 2^"
            f"{data.estimator.target_exponent}, and they are shown scaled back.")


def _errors(data: RunData) -> str:
    if not data.errors:
        return ""
    outputs = data.run.n_outputs
    chart = Chart("Training error per epoch", "epoch", "mean squared error", yscale="auto")
    chart.xticklabels = {e: str(e) for e in sorted({row[0] for row in data.errors})}
    for variant, dash in (("train", None), ("test", "5 3")):
        trees = [(e, t, err) for e, t, err, v, _ in data.errors if v == variant and t is not None]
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
        for k in range(outputs):
            stage = [(e, err) for e, t, err, v, c in data.errors
                     if v == variant and t is None and c == k]
            if stage:
                chart.line([e for e, _ in stage], [err for _, err in stage],
                           f"combined stage ({variant})" if outputs == 1
                           else f"combined stage, class {k} ({variant})",
                           "#d62728" if outputs == 1 else color(k), dash=dash or "2 2",
                           width=1.4)
    by_epoch, combined = defaultdict(list), defaultdict(list)
    for e, tree, err, variant, k in data.errors:
        if variant == "train" and tree is None:
            combined[e].append((k, err))
        elif variant == "train":
            by_epoch[e].append((err, tree))
    rows = []
    for e in sorted(set(by_epoch) | set(combined)):
        trees = by_epoch.get(e, [])
        errs = [err for err, _ in trees]
        stages = sorted(combined.get(e, []))
        stage_text = (stages[0][1] if len(stages) == 1 and outputs == 1 else
                      " · ".join(f"class {k}: {fmt(err, 6)}" for k, err in stages) or None)
        rows.append((e, min(errs) if errs else None, mean(errs) if errs else None,
                     max(errs) if errs else None, min(trees)[1] if trees else None,
                     stage_text))
    if data.run.log_loss:
        target = ("the working response of its raw score: the Newton step of the log-loss, "
                  "which the trees fit with the second-order weights p (1 − p) of the rows")
        reweighting = ("before the Newton iterations of the penalised log-likelihood that "
                       "re-weight all stages")
        errors = "a tree's error is its weighted mean squared error on that response"
    else:
        target = "the residual the previous epochs left"
        reweighting = "before the least-squares re-weighting of all stages"
        errors = ("a tree's error is its mean squared error on that target, so the errors fall "
                  "as training removes what the stages explain")
    note = ('<p class="note">Every epoch fits its trees to that epoch\'s boosting target, '
            f"{target}; {errors}. The combined stage's error is the diagnostic recorded for the "
            f"aggregated grid with its provisional weights, {reweighting}; it is not the error "
            "of the stage in the final model. The run database does not hold the model's error "
            "after each re-weighting (the console log prints it"
            + ("" if data.run.log_loss else ", and <code>kav.plot.training_curve</code> replays "
               "it from the model and its training data")
            + f").{escape(_units_note(data, 'The errors'))}</p>")
    return note + _figures([chart.svg()]) + _table(
        ["epoch", "best tree", "mean of trees", "worst tree", "best tree id",
         "combined stage (provisional weights)"], evenly(rows, MAX_ROWS),
        numeric=(1, 2, 3) + ((5,) if outputs == 1 else ())) + _rows_capped(rows, "epochs")


def _weights(data: RunData) -> str:
    parts = []
    if data.scalings:
        chart = Chart("Stage weights (scaling_plus) over the re-weighting epochs",
                      "epoch of the re-weighting", "scaling_plus", yscale="auto")
        stages = sorted({(row[0], row[3]) for row in data.scalings})
        if len(stages) > MAX_STAGES:
            parts.append(_cap(f"The chart draws {MAX_STAGES} of the {len(stages):,} stages, "
                              "evenly spaced (the first and the last included)."))
        for index, (e, k) in enumerate(evenly(stages, MAX_STAGES)):
            name = _stage_name(data, e, k)
            series = [(opt, s) for stage_e, s, opt, stage_k in data.scalings
                      if (stage_e, stage_k) == (e, k)]
            chart.line([o for o, _ in series], [s for _, s in series], f"stage {name}",
                       color(index))
            chart.points([o for o, _ in series], [s for _, s in series], None, color(index),
                         radius=2.5, titles=[f"stage {name} after epoch {o}: {fmt(s, 6)}"
                                             for o, s in series])
        parts.append(_figures([chart.svg()]))
    if data.combined:
        last = {}
        for e, s, opt, k in data.scalings:
            last[(e, k)] = s
        rows = [(_stage_name(data, e, k), energy, plus, minus, last.get((e, k)))
                for e, energy, plus, minus, _, k in data.combined]
        parts.append(_table(["stage", "energy", "scaling_plus after its epoch",
                             "scaling_minus after its epoch", "final scaling_plus"],
                            evenly(rows, MAX_ROWS), numeric=(1, 2, 3, 4)))
        parts.append(_rows_capped(rows, "stages"))
    if not parts:
        return ""
    how = ("by a few Newton iterations of the log-likelihood, with a small ridge penalty, "
           "every raw score's stages together" if data.run.log_loss
           else "by least squares against the training target")
    note = ('<p class="note">After every epoch the weights of all stages so far are fitted again '
            f"{how}; the run records the positive weight (scaling_plus) of every stage at every "
            f"re-weighting.{escape(_units_note(data, 'The weights'))}</p>")
    return note + "".join(parts)


def _combination(data: RunData) -> str:
    if all(best_index is None for _, _, best_index, _, _ in data.choices):
        # No stage chose among its trees (all were combined): the scores are all zero.
        return ""
    chart = Chart("Candidate scores per epoch (distance to the chosen tree)", "epoch", "score",
                  yscale="linear")
    best = [(e, s, t) for e, t, s, is_best, _ in data.candidates if is_best]
    rest = [(e, s, t) for e, t, s, is_best, _ in data.candidates if not is_best]
    chart.points([e for e, _, _ in rest], [s for _, s, _ in rest], "candidate", "#1f77b4",
                 radius=3.5, titles=[f"epoch {e}, tree {t}: {fmt(s, 6)}" for e, s, t in rest])
    chart.points([e for e, _, _ in best], [s for _, s, _ in best], "chosen (best)", "#d62728",
                 radius=4.5, titles=[f"epoch {e}, tree {t} (best): {fmt(s, 6)}"
                                     for e, s, t in best])
    rows = []
    for epoch, method, best_index, candidates, k in evenly(data.choices, MAX_ROWS):
        items = []
        for tree, score in candidates[:MAX_LISTED]:
            text = escape(short(f"tree {tree}: {fmt(score)}"))
            items.append(f"<b>{text}</b>" if tree == best_index else text)
        if len(candidates) > MAX_LISTED:
            items.append(escape(f"and {len(candidates) - MAX_LISTED:,} more"))
        rows.append((_stage_name(data, epoch, k), method, best_index,
                     Markup(", ".join(items))))
    note = ('<p class="note">Bagged aggregation keeps the trees nearest to the medoid tree '
            "(the best index) and combines them; a candidate's score is its distance to that "
            "tree. Without a best index all trees were combined.</p>")
    figure = _figures([chart.svg()]) if data.candidates else ""
    return note + figure + _table(["epoch", "method", "best tree", "kept candidates (score)"],
                                  rows) + _rows_capped(data.choices, "combination choices")


def _splits(data: RunData) -> str:
    if not data.events:
        return ""
    n_trees = max(row[1] for row in data.events) + 1
    last_iter = max(row[2] for row in data.events) + 1
    by_col = defaultdict(list)
    for row in data.events:
        by_col[row[4]].append(row)
    epochs = sorted({row[0] for row in data.events})
    charted = _top({col: len(events) for col, events in by_col.items()}, MAX_FEATURES)
    tabled = _top({col: len(events) for col, events in by_col.items()}, MAX_ROWS)
    charts, rows = [], []
    for col in charted:
        events = by_col[col]
        chart = Chart(f"Cuts of {data.feature(col)}", "epoch (then tree, then iteration)",
                      "split value", width=430, height=250)
        chart.xticklabels = {e: str(e) for e in epochs}
        chart.xlim = (epochs[0], epochs[-1] + 1)
        for action, shade in (("split", "#1f77b4"), ("resplit", "#ff7f0e")):
            chosen = [r for r in events if r[3] == action]
            if not chosen:
                continue
            xs = [r[0] + (r[1] + r[2] / last_iter) / n_trees for r in chosen]
            chart.points(xs, [r[5] for r in chosen], action, shade, radius=2.5,
                         titles=[f"epoch {r[0]}, tree {r[1]}, iteration {r[2]}: {action} at "
                                 f"{fmt(r[5], 6)}, gain {fmt(r[6], 4)}" for r in chosen])
        charts.append(chart.svg())
    for col in tabled:
        events = by_col[col]
        values = [r[5] for r in events if r[5] is not None and math.isfinite(r[5])]
        gains = [r[6] for r in events if r[6] is not None and math.isfinite(r[6])]
        rows.append((data.feature(col), sum(r[3] == "split" for r in events),
                     sum(r[3] == "resplit" for r in events), math.fsum(gains) if gains else None,
                     min(values) if values else None, median(values) if values else None,
                     max(values) if values else None,
                     min(r[0] for r in events), max(r[0] for r in events)))
    note = ('<p class="note">Where and when every feature was cut: one point per split or '
            "resplit, placed along the run (epoch, then tree, then iteration) at the value of "
            "the cut. Hover a point for its details.</p>")
    caps = ""
    if len(by_col) > MAX_ROWS:
        caps += _cap(f"The table lists the {MAX_ROWS} of the {len(by_col):,} features cut that "
                     "were cut most often.")
    if len(by_col) > MAX_FEATURES:
        caps += _cap(f"The charts show the {MAX_FEATURES} of the {len(by_col):,} features cut "
                     "that were cut most often.")
    n_unused = data.run.n_cols - len(by_col)
    unused = [data.feature(col) for col in _never_cut(data.run.n_cols, by_col)]
    tail = (f'<p class="note">Never cut ({n_unused:,} of {data.run.n_cols:,} features): '
            f"{escape(_listed(unused, n_unused))}.</p>" if n_unused else "")
    return note + _table(["feature", "splits", "resplits", "total gain", "lowest cut",
                          "median cut", "highest cut", "first epoch", "last epoch"], rows,
                         numeric=(1, 2, 3, 4, 5, 6, 7, 8)) + caps + tail + _figures(charts)


def _never_cut(n_cols: int, cut) -> list:
    """The first features (at most MAX_LISTED) that no event cut, without listing them all."""
    found = []
    for col in range(n_cols):
        if col not in cut:
            found.append(col)
            if len(found) == MAX_LISTED:
                break
    return found


def _components(data: RunData) -> str:
    parts = []
    classes = sorted({row[5] for row in data.combined})
    for k in classes:
        grids = [(epoch, grid) for epoch, _, _, _, grid, c in data.combined if c == k]
        if data.run.n_outputs > 1:
            parts.append(f"<h3>The raw score of class {k}</h3>")
        parts.append(_grids(data, grids, intro=k == classes[0]))
    if data.final_components:
        counts = defaultdict(list)
        for epoch, _, col, intervals in data.final_components:
            counts[(epoch, col)].append(intervals)
        epochs = sorted({e for e, _ in counts})
        totals = defaultdict(int)
        for (_, col), values in counts.items():
            totals[col] += sum(values)
        cols = _top(totals, MAX_FEATURES)
        shown = evenly(epochs, MAX_ROWS)
        matrix = [[mean(counts[(e, c)]) if (e, c) in counts else float("nan") for c in cols]
                  for e in shown]
        parts.append('<h3>Intervals of the trees</h3><p class="note">The last recorded state of '
                     "every tree's components: the mean number of intervals per feature over "
                     "the trees of each epoch.</p>")
        if len(totals) > MAX_FEATURES or len(epochs) > MAX_ROWS:
            parts.append(_cap(f"The heat map shows {len(cols)} of the {len(totals):,} features "
                              f"(those with the most intervals) and {len(shown)} of the "
                              f"{len(epochs):,} epochs (evenly spaced)."))
        parts.append(_figures([heatmap("Mean intervals per tree", matrix,
                                       [f"epoch {e}" for e in shown],
                                       [data.feature(c) for c in cols], "mean intervals")]))
    return "".join(parts)


def _grids(data: RunData, grids: list, intro: bool) -> str:
    """The combined grids of one raw score's stages (epoch, grid), feature by feature."""
    parts = []
    n_splits = defaultdict(int)
    for _, grid in grids:
        for col, cuts in enumerate(grid["splits"]):
            n_splits[col] += len(cuts)
    n_features = len(n_splits)
    drawn = evenly(grids, MAX_STAGES)
    charts = [_component_chart(col, data.feature(col), drawn)
              for col in _top(n_splits, MAX_FEATURES)]
    if intro:
        parts.append('<p class="note">The grid every epoch ended with (its stage\'s combined '
                     "grid tensor), one chart per feature: the factor b·e^t of the positive "
                     "part (solid) and b·e^−t of the negative part (dashed) over the feature's "
                     "split values, one colour per epoch. The outer intervals reach to "
                     "infinity and are cut at a margin beyond the outermost split."
                     + (" A model fitted on data with missing values sends a missing value "
                        "to one interval of each feature: its two factors are the points "
                        "right of the steps." if _learnt_missing(grids) else "") + "</p>")
    parts.append(_stage_table(grids, n_features))
    if n_features > MAX_FEATURES:
        parts.append(_cap(f"The charts show the {MAX_FEATURES} of the {n_features:,} "
                          "features with the most splits over the stages."))
    if len(grids) > MAX_STAGES:
        parts.append(_cap(f"Each chart draws {MAX_STAGES} of the {len(grids):,} epochs, "
                          "evenly spaced (the first and the last included)."))
    parts.append(_figures(charts))
    return "".join(parts)


def _learnt_missing(grids: list) -> bool:
    return any(grid["missing_intervals"] is not None for _, grid in grids)


def _component_chart(col: int, name: str, grids: list) -> str:
    grids = [(epoch, grid) for epoch, grid in grids if col < len(grid["splits"])]
    splits = [s for _, g in grids for s in g["splits"][col]]
    if splits:
        lo, hi = min(splits), max(splits)
        margin = 0.1 * (hi - lo) or 0.5
        lo, hi = lo - margin, hi + margin
    else:
        lo, hi = 0.0, 1.0
    at_missing = hi + 0.08 * (hi - lo)  # where the missing group's factors are drawn
    labelled = False
    chart = Chart(f"Component of {name}", name, "factor", width=430,
                  height=250, yscale="auto")
    for epoch, grid in grids:
        cuts = grid["splits"][col]
        backbone = grid["backbone_values"][col]
        tilt = grid["tilt_values"][col]
        # A split value belongs to the interval on its right, as in prediction.
        inside = [s for s in cuts if lo < s < hi]
        first = sum(1 for s in cuts if s <= lo)
        edges = [lo] + inside + [hi]
        idx = range(first, first + len(inside) + 1)
        shade = color(epoch)
        chart.steps(edges, [backbone[i] * math.exp(tilt[i]) for i in idx], f"epoch {epoch}",
                    shade)
        chart.steps(edges, [backbone[i] * math.exp(-tilt[i]) for i in idx], None, shade,
                    dash="5 3")
        if grid["missing_intervals"] is not None:
            k = grid["missing_intervals"][col]
            tip = f"epoch {epoch}: a missing value goes to interval {k}"
            chart.points([at_missing] * 2, [backbone[k] * math.exp(tilt[k]),
                                            backbone[k] * math.exp(-tilt[k])],
                         None if labelled else "missing (NaN)", shade, titles=[tip] * 2)
            labelled = True
    return chart.svg()


def _stage_table(grids: list, n_features: int) -> str:
    rows = []
    missing = _learnt_missing(grids)
    for epoch, grid in evenly(grids, MAX_ROWS):
        intervals = [len(b) for b in grid["backbone_values"]]
        if n_features <= MAX_FEATURES:
            text = " · ".join(map(str, intervals))
        else:
            text = (f"{min(intervals, default=0)} to {max(intervals, default=0)}, "
                    f"{sum(intervals) / max(len(intervals), 1):.3g} on average")
        row = (epoch, grid["lambda_plus"], grid["lambda_minus"], text)
        if missing:
            where = grid["missing_intervals"] or []
            row += (" · ".join(map(str, where[:MAX_FEATURES]))
                    + (" · …" if len(where) > MAX_FEATURES else ""),)
        rows.append(row)
    header = ["epoch", "λ+", "λ−", "intervals per feature"]
    if missing:
        header.append("interval of a missing value, per feature")
    return _table(header, rows, numeric=(1, 2)) + _rows_capped(grids, "epochs")


# ---- page --------------------------------------------------------------------------------------

def render(data: RunData, source: str, all_runs: list) -> str:
    run = data.run
    title = f"kav run {run.id}"
    shown = _in_target_units(data)
    bodies = {"parameters": _parameters(shown), "errors": _errors(shown),
              "weights": _weights(shown), "combination": _combination(shown),
              "splits": _splits(shown), "components": _components(shown)}
    # A section the run recorded nothing for is left out, with its link.
    present = [(key, name) for key, name in SECTIONS if bodies[key]]
    nav = "".join(f'<a href="#{key}">{escape(name)}</a>' for key, name in present)
    sections = "".join(f'<section id="{key}"><h2>{escape(name)}</h2>{bodies[key]}</section>'
                       for key, name in present)
    return ("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
            "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
            "style-src 'unsafe-inline'; script-src 'unsafe-inline'\">"
            f"<title>{escape(title)} — {escape(source)}</title><style>{STYLE}</style></head>"
            f"<body><h1>{escape(title)}</h1><nav>{nav}</nav>"
            f'<section id="summary">{_summary(data, source, all_runs)}</section>{sections}'
            f"<script>{SCRIPT}</script></body></html>\n")
