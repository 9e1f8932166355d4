"""Draws the pictures under docs/images: one PNG of each kind of plot of kav.plot, and
screenshots of the run report of a 10-epoch fit on Friedman #1 data (taken with headless
Chromium).

Run from the repository root: `python3 docs/make_images.py` (needs matplotlib and chromium).
"""

import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

from kav import KAV  # noqa: E402
from kav import plot as kp  # noqa: E402
from kav.report import write_report  # noqa: E402

IMAGES = Path(__file__).resolve().parent / "images"


def friedman1(n, rng, noise=1.0):
    x = rng.uniform(size=(n, 10))
    y = (10 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20 * (x[:, 2] - 0.5) ** 2
         + 10 * x[:, 3] + 5 * x[:, 4] + noise * rng.normal(size=n))
    return x, y


def save(ax, name):
    ax.figure.set_size_inches(6.4, 4.2)
    ax.figure.tight_layout()
    ax.figure.savefig(IMAGES / name, dpi=100)
    plt.close(ax.figure)
    print("wrote", IMAGES / name)


def screenshot(page: Path, target: Path, height: int = 12000):
    """The whole page: a screenshot of a tall window, cut below the last non-white row."""
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    if browser is None:
        print("chromium not found: no screenshot of the report", file=sys.stderr)
        return
    with tempfile.TemporaryDirectory() as profile:
        subprocess.run([browser, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                        "--hide-scrollbars", f"--user-data-dir={profile}",
                        f"--window-size=1280,{height}", f"--screenshot={target}",
                        page.as_uri()], check=True, capture_output=True, timeout=120)
    from PIL import Image

    image = Image.open(target).convert("RGB")
    ink = np.flatnonzero((np.asarray(image) < 250).any(axis=(1, 2)))
    image.crop((0, 0, image.width, int(ink[-1]) + 24)).save(target, optimize=True)
    print("wrote", target)
    top = target.with_name(target.stem + "_top.png")
    image.crop((0, 0, image.width, min(1900, image.height))).save(top, optimize=True)
    print("wrote", top)


def main():
    IMAGES.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(2024)
    x, y = friedman1(2000, rng)
    names = [f"x{j}" for j in range(10)]
    with tempfile.TemporaryDirectory() as folder:
        db = Path(folder) / "friedman.db"
        model, result = KAV.fit(x, y, 10, n_trees=10, n_iter=10, seed=7, verbosity=0,
                                visualdb=str(db))
        page = Path(folder) / "report.html"
        write_report(db, page)
        screenshot(page, IMAGES / "report.png")

    save(kp.feature_importance(model, x, feature_names=names, sort=True),
         "importance_combined.png")
    save(kp.feature_importance(model, x, kind="aggregated", sort=True),
         "importance_aggregated.png")
    save(kp.feature_importance(model, x, kind="per_stage"), "importance_per_stage.png")
    save(kp.partial_dependence(model, x, 0, ice=True, n_ice=40, centered=True),
         "partial_dependence_ice.png")
    save(kp.partial_dependence(model, x, 2, parts=True), "partial_dependence_parts.png")
    save(kp.partial_dependence(model, x, (0, 1)), "partial_dependence_2d.png")
    # The component whose two parts differ most: the largest spread of tilt values.
    spread = [(np.ptp(t) if len(t) else 0.0, e, j)
              for e, stage in enumerate(model.stage_predictors)
              for j, t in enumerate(stage.combined_grid_tensor.tilt_values)]
    _, stage, feature = max(spread)
    save(kp.shape(model, feature, stage=stage, x_range=(0, 1)), "shape.png")
    save(kp.training_curve(model, x, y, fit_result=result), "training_curve.png")
    save(kp.stage_weights(model, x, y), "stage_weights.png")
    shapley_images(model, x, names)


def shapley_images(model, x, names):
    """The exact Shapley values of one row and of 1000 rows, against the product of the
    training columns' marginals (the default of a KAVRegressor)."""
    save(kp.contributions(model, x[0], background=x, mode="marginal", feature_names=names),
         "contributions.png")
    ax = kp.contributions_summary(model, x[:1000], background=x, mode="marginal",
                                  feature_names=names)
    save(ax, "contributions_summary.png")


if __name__ == "__main__":
    main()
