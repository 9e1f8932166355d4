"""Draws the fit time of KAVRegressor(), HGBR and LightGBM against the number of rows.

Reads the JSON lines that `bench/boosted_fit.py --json PATH` writes (the last figure of each
model at each n wins) and saves a log-log plot of the wall-clock fit seconds, with KAV's ratio
to HGBR's written beside each of its points.

    python3 bench/boosted_fit.py --models "KAVRegressor()" LGBM --json fits.jsonl -- 10000 ...
    python3 bench/plot_fit_time.py fits.jsonl docs/images/fit_time.svg
"""
import argparse
import json

LABELS = {"KAVRegressor()": "KAVRegressor()", "HGBR()": "HistGradientBoostingRegressor()",
          "LGBMRegressor()": "LGBMRegressor()"}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("results", help="JSON lines of bench/boosted_fit.py --json")
    parser.add_argument("output", help="the picture (its suffix sets the format)")
    parser.add_argument("--title", default="Friedman #1, 10 features: fit time against rows")
    args = parser.parse_args()
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    seconds: dict[str, dict[int, float]] = {}
    with open(args.results) as lines:
        for line in lines:
            fit = json.loads(line)
            if fit["model"] in LABELS:
                seconds.setdefault(fit["model"], {})[fit["n"]] = fit["fit_s"]
    if "HGBR()" not in seconds:
        raise SystemExit(f"{args.results} has no fit of HGBR(), the peer of the ratios")
    figure, axes = plt.subplots(figsize=(6.4, 4.2))
    for model, label in LABELS.items():
        points = sorted(seconds.get(model, {}).items())
        if not points:
            continue
        sizes, times = zip(*points)
        axes.plot(sizes, times, marker="o", label=label)
        if model == "KAVRegressor()":
            for n, t in points:
                peer = seconds["HGBR()"].get(n)
                if peer:
                    axes.annotate(f"{t / peer:.2f}× HGBR", (n, t), textcoords="offset points",
                                  xytext=(-6, 8), ha="right", fontsize=8)
    axes.set_xscale("log")
    axes.set_yscale("log")
    axes.set_xlabel("training rows")
    axes.set_ylabel("fit time, wall clock (s)")
    axes.set_title(args.title, fontsize=10)
    axes.grid(True, which="major", alpha=0.3)
    axes.legend(fontsize=8)
    figure.tight_layout()
    figure.savefig(args.output, metadata={"Date": None} if args.output.endswith(".svg") else None)


if __name__ == "__main__":
    main()
