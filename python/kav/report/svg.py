"""Small hand-written SVG charts for the run report: line, point and step series on linear,
logarithmic or symmetric-logarithmic axes, and heat maps.

Every text that reaches the markup goes through html.escape; numbers are formatted here.
The drawn marks sit in a <g class="marks"> group so that a browser check can measure them.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from html import escape
from typing import Optional, Sequence

PALETTE = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2",
           "#7f7f7f", "#bcbd22", "#17becf"]

# Viridis at eleven evenly spaced stops, for heat maps.
VIRIDIS = ["#440154", "#482475", "#414487", "#355f8d", "#2a788e", "#21918c", "#22a884",
           "#44bf70", "#7ad151", "#bddf26", "#fde725"]


MAX_POINTS = 1000
"""Marks of one series drawn at most; a longer series is thinned evenly and its chart says so."""
MAX_TICKS = 16
"""Labelled ticks of one axis at most."""


def evenly(items: Sequence, cap: int) -> list:
    """At most `cap` of the items, evenly spaced, the first and the last included."""
    n = len(items)
    if n <= cap:
        return list(items)
    if cap == 1:
        return [items[-1]]
    return [items[round(i * (n - 1) / (cap - 1))] for i in range(cap)]


def color(index: int) -> str:
    return PALETTE[index % len(PALETTE)]


def fmt(value: float, digits: int = 4) -> str:
    """A short human-readable number (the report shows values, it does not store them)."""
    if value is None:
        return "–"
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return str(value)
    if isinstance(value, float) and not math.isfinite(value):
        return "NaN" if math.isnan(value) else ("∞" if value > 0 else "−∞")
    if isinstance(value, int):
        return str(value)
    return f"{value:.{digits}g}"


def _coord(value: float) -> str:
    return f"{value:.1f}"


def _finite(value) -> bool:
    return value is not None and isinstance(value, (int, float)) and math.isfinite(value)


class _Scale:
    """Maps data values to a unit interval and chooses tick positions."""

    def __init__(self, lo: float, hi: float, kind: str):
        self.kind = kind
        # Values spanning more than the largest double are mapped at half their size.
        self.factor = 0.5 if kind == "linear" and not math.isfinite(hi - lo) else 1.0
        lo, hi = lo * self.factor, hi * self.factor
        if kind == "log":
            lo, hi = math.log10(lo), math.log10(hi)
        elif kind == "symlog":
            magnitudes = [abs(v) for v in (lo, hi) if v != 0]
            self.linthresh = max(min(magnitudes), max(magnitudes) * 1e-6) if magnitudes else 1.0
            lo, hi = self._symlog(lo), self._symlog(hi)
        if hi <= lo:
            pad = abs(lo) * 0.05 or 0.5
            lo, hi = lo - pad, hi + pad
        else:
            pad = (hi - lo) * 0.04
            lo, hi = lo - pad, hi + pad
        self.lo, self.hi = lo, hi

    def _symlog(self, v: float) -> float:
        return math.copysign(math.log10(1 + abs(v) / self.linthresh), v)

    def _unsymlog(self, t: float) -> float:
        return math.copysign((10 ** abs(t) - 1) * self.linthresh, t)

    def transform(self, v: float) -> float:
        v *= self.factor
        if self.kind == "log":
            v = math.log10(v)
        elif self.kind == "symlog":
            v = self._symlog(v)
        return (v - self.lo) / (self.hi - self.lo)

    def ticks(self) -> list:
        if self.kind == "log":
            # Powers of ten a double holds as a normal number.
            first, last = max(math.ceil(self.lo), -307), min(math.floor(self.hi), 308)
            step = max(1, math.ceil((last - first + 1) / 6))
            ticks = [10.0 ** k for k in range(first, last + 1, step)]
            return ticks or [10 ** ((self.lo + self.hi) / 2)]
        if self.kind == "symlog":
            lo, hi = self._unsymlog(self.lo), self._unsymlog(self.hi)
            ticks = [0.0] if lo <= 0 <= hi else []
            top = math.floor(math.log10(max(abs(lo), abs(hi))))
            for k in range(top, top - 8, -1):
                for sign in (1, -1):
                    v = sign * 10.0 ** k
                    if lo <= v <= hi:
                        ticks.append(v)
            return sorted(ticks)[:: max(1, len(ticks) // 7)]
        return [t / self.factor for t in _nice_ticks(self.lo, self.hi)]


def _nice_ticks(lo: float, hi: float, count: int = 5) -> list:
    span = hi - lo
    raw = span / count
    if not 1e-300 < raw < math.inf:  # too narrow for round steps: the two ends
        return [lo, hi]
    magnitude = 10 ** math.floor(math.log10(raw))
    step = next(m * magnitude for m in (1, 2, 2.5, 5, 10) if m * magnitude >= raw)
    first = math.ceil(lo / step) * step
    ticks, k = [], 0
    while first + k * step <= hi + step * 1e-9:
        ticks.append(round(first + k * step, 12))
        k += 1
    return ticks


@dataclass
class _Series:
    kind: str  # "line", "points" or "steps"
    xs: list
    ys: list
    label: Optional[str]
    color: str
    dash: Optional[str] = None
    radius: float = 2.5
    titles: Optional[list] = None
    width: float = 1.6


@dataclass
class Chart:
    """An x/y chart. Add series, then call `svg()`."""

    title: str
    xlabel: str
    ylabel: str
    yscale: str = "linear"  # "linear", "log", "symlog" or "auto"
    width: int = 620
    height: int = 300
    series: list = field(default_factory=list)
    xticklabels: Optional[dict] = None
    xlim: Optional[tuple] = None

    def line(self, xs, ys, label=None, color="#1f77b4", dash=None, width=1.6):
        self.series.append(_Series("line", list(xs), list(ys), label, color, dash, width=width))

    def points(self, xs, ys, label=None, color="#1f77b4", radius=2.5, titles=None):
        self.series.append(_Series("points", list(xs), list(ys), label, color, radius=radius,
                                   titles=titles))

    def steps(self, edges, values, label=None, color="#1f77b4", dash=None, width=1.6):
        """A step function: values[i] holds on [edges[i], edges[i + 1])."""
        xs, ys = [], []
        for i, v in enumerate(values):
            xs += [edges[i], edges[i + 1]]
            ys += [v, v]
        self.series.append(_Series("line", xs, ys, label, color, dash, width=width))

    def _yscale(self, ys: list) -> str:
        if self.yscale != "auto":
            return self.yscale
        if not ys:
            return "linear"
        if min(ys) > 0 and max(ys) / min(ys) > 50:
            return "log"
        magnitudes = sorted(abs(y) for y in ys if y != 0)
        if magnitudes and magnitudes[-1] / magnitudes[len(magnitudes) // 2] > 1e3:
            return "symlog"
        return "linear"

    def _drawn(self) -> tuple:
        """Per series its finite (x, y, tooltip) points, thinned to MAX_POINTS, and the
        title saying how many points were drawn when some series was thinned."""
        drawn, total, kept = [], 0, 0
        for s in self.series:
            titles = s.titles if s.titles is not None else [None] * len(s.xs)
            points = [(x, y, t) for x, y, t in zip(s.xs, s.ys, titles)
                      if _finite(x) and _finite(y)]
            total += len(points)
            points = evenly(points, MAX_POINTS)
            kept += len(points)
            drawn.append((s, points))
        title = self.title
        if kept < total:
            title += f" ({kept:,} of {total:,} points drawn, evenly spaced)"
        return drawn, title

    def svg(self) -> str:
        drawn, title = self._drawn()
        pairs = [(x, y) for _, points in drawn for x, y, _ in points]
        kind = self._yscale([y for _, y in pairs])
        if kind == "log":
            pairs = [(x, y) for x, y in pairs if y > 0]
        left, right, top, bottom = 70, 16, 30, 46
        legend = [s for s in self.series if s.label]
        legend_rows = math.ceil(len(legend) / 3)
        height = self.height + 18 * legend_rows + (8 if legend_rows else 0)
        plot_w, plot_h = self.width - left - right, self.height - top - bottom
        out = [f'<svg class="chart" xmlns="http://www.w3.org/2000/svg" width="{self.width}" '
               f'height="{height}" viewBox="0 0 {self.width} {height}" role="img">',
               f'<title>{escape(title)}</title>',
               f'<text class="chart-title" x="{self.width / 2:.0f}" y="18" '
               f'text-anchor="middle">{escape(title)}</text>']
        if not pairs:
            out.append(f'<text x="{self.width / 2:.0f}" y="{self.height / 2:.0f}" '
                       'text-anchor="middle" class="empty">no data</text></svg>')
            return "".join(out)
        xlo, xhi = self.xlim or (min(p[0] for p in pairs), max(p[0] for p in pairs))
        xscale = _Scale(xlo, xhi, "linear")
        yscale = _Scale(min(p[1] for p in pairs), max(p[1] for p in pairs), kind)

        def px(x):
            return left + xscale.transform(x) * plot_w

        def py(y):
            return top + (1 - yscale.transform(y)) * plot_h

        out.append(f'<rect class="frame" x="{left}" y="{top}" width="{plot_w}" '
                   f'height="{plot_h}"/>')
        for t in yscale.ticks():
            y = py(t)
            if top - 0.5 <= y <= top + plot_h + 0.5:
                out.append(f'<line class="grid" x1="{left}" x2="{left + plot_w}" '
                           f'y1="{_coord(y)}" y2="{_coord(y)}"/>'
                           f'<text class="tick" x="{left - 5}" y="{_coord(y + 4)}" '
                           f'text-anchor="end">{escape(fmt(t, 3))}</text>')
        xticks = (sorted(self.xticklabels) if self.xticklabels is not None else xscale.ticks())
        for t in evenly(xticks, MAX_TICKS):
            x = px(t)
            if left - 0.5 <= x <= left + plot_w + 0.5:
                label = self.xticklabels[t] if self.xticklabels is not None else fmt(t, 3)
                out.append(f'<line class="grid" x1="{_coord(x)}" x2="{_coord(x)}" y1="{top}" '
                           f'y2="{top + plot_h}"/><text class="tick" x="{_coord(x)}" '
                           f'y="{top + plot_h + 15}" text-anchor="middle">{escape(label)}</text>')
        out.append(f'<text class="axis-label" x="{left + plot_w / 2:.0f}" '
                   f'y="{top + plot_h + 34}" text-anchor="middle">{escape(self.xlabel)}</text>'
                   f'<text class="axis-label" transform="translate(14 {top + plot_h / 2:.0f}) '
                   f'rotate(-90)" text-anchor="middle">{escape(self.ylabel)}</text>')
        out.append('<g class="marks">')
        for s, kept in drawn:
            points = [(px(x), py(y), tip) for x, y, tip in kept if kind != "log" or y > 0]
            if s.kind == "line" and points:
                dash = f' stroke-dasharray="{s.dash}"' if s.dash else ""
                coords = " ".join(f"{_coord(a)},{_coord(b)}" for a, b, _ in points)
                out.append(f'<polyline class="mark" fill="none" stroke="{s.color}" '
                           f'stroke-width="{s.width}"{dash} points="{coords}"/>')
            elif s.kind == "points":
                for a, b, tip in points:
                    title = f"<title>{escape(tip)}</title>" if tip is not None else ""
                    out.append(f'<circle class="mark" cx="{_coord(a)}" cy="{_coord(b)}" '
                               f'r="{s.radius}" fill="{s.color}">{title}</circle>')
        out.append("</g>")
        for i, s in enumerate(legend):
            x = left + (i % 3) * (plot_w / 3)
            y = self.height + 18 * (i // 3) + 10
            swatch = (f'<circle cx="{x + 8:.0f}" cy="{y - 4}" r="4" fill="{s.color}"/>'
                      if s.kind == "points" else
                      f'<line x1="{x:.0f}" x2="{x + 16:.0f}" y1="{y - 4}" y2="{y - 4}" '
                      f'stroke="{s.color}" stroke-width="2"'
                      + (f' stroke-dasharray="{s.dash}"' if s.dash else "") + "/>")
            out.append(f'{swatch}<text class="legend" x="{x + 21:.0f}" y="{y}">'
                       f'{escape(s.label)}</text>')
        out.append("</svg>")
        return "".join(out)


def heatmap(title: str, matrix: Sequence[Sequence[float]], row_labels: Sequence[str],
            col_labels: Sequence[str], value_label: str, cell: int = 22) -> str:
    """A grid of coloured cells, one per matrix entry, with a value tooltip on each cell."""
    left, top = 110, 30
    cols, rows = len(col_labels), len(row_labels)
    width = max(left + cols * cell + 20, 320)
    height = top + rows * cell + 60
    values = [v for row in matrix for v in row if _finite(v)]
    lo, hi = (min(values), max(values)) if values else (0.0, 1.0)
    out = [f'<svg class="chart" xmlns="http://www.w3.org/2000/svg" width="{width}" '
           f'height="{height}" viewBox="0 0 {width} {height}" role="img">',
           f'<title>{escape(title)}</title><text class="chart-title" x="{width / 2:.0f}" y="18" '
           f'text-anchor="middle">{escape(title)}</text><g class="marks">']
    for r, row in enumerate(matrix):
        for c, v in enumerate(row):
            fill = "#eeeeee" if not _finite(v) else _viridis((v - lo) / (hi - lo) if hi > lo
                                                             else 0.5)
            out.append(f'<rect class="mark" x="{left + c * cell}" y="{top + r * cell}" '
                       f'width="{cell - 1}" height="{cell - 1}" fill="{fill}"><title>'
                       f'{escape(row_labels[r])}, {escape(col_labels[c])}: '
                       f'{escape(fmt(v))}</title></rect>')
    out.append("</g>")
    for r, label in enumerate(row_labels):
        out.append(f'<text class="tick" x="{left - 6}" y="{top + r * cell + cell / 2 + 4:.0f}" '
                   f'text-anchor="end">{escape(label)}</text>')
    for c, label in enumerate(col_labels):
        out.append(f'<text class="tick" x="{left + c * cell + cell / 2:.0f}" '
                   f'y="{top + rows * cell + 14}" text-anchor="middle">{escape(label)}</text>')
    out.append(f'<text class="legend" x="{left}" y="{top + rows * cell + 40}">'
               f'{escape(value_label)}: {escape(fmt(lo))}</text>')
    for i in range(len(VIRIDIS)):
        out.append(f'<rect x="{left + 150 + 10 * i}" y="{top + rows * cell + 30}" width="10" '
                   f'height="12" fill="{VIRIDIS[i]}"/>')
    out.append(f'<text class="legend" x="{left + 150 + 10 * len(VIRIDIS) + 6}" '
               f'y="{top + rows * cell + 40}">{escape(fmt(hi))}</text></svg>')
    return "".join(out)


def _viridis(t: float) -> str:
    t = min(max(t, 0.0), 1.0) * (len(VIRIDIS) - 1)
    i = min(int(t), len(VIRIDIS) - 2)
    w = t - i
    a, b = VIRIDIS[i], VIRIDIS[i + 1]
    mix = [round(int(a[k:k + 2], 16) * (1 - w) + int(b[k:k + 2], 16) * w) for k in (1, 3, 5)]
    return "#" + "".join(f"{v:02x}" for v in mix)
