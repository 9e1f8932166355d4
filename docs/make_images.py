"""Draws the pictures under docs/images: screenshots of the run report of a 10-epoch fit on
Friedman #1 data, taken with headless Chromium. (The plots of the user guide are drawn by its
examples whenever the documentation is built.)

Run from the repository root: `python3 docs/make_images.py` (needs chromium).
"""

import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

from kav import KAV
from kav.report import write_report

IMAGES = Path(__file__).resolve().parent / "images"


def friedman1(n, rng, noise=1.0):
    x = rng.uniform(size=(n, 10))
    y = (10 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20 * (x[:, 2] - 0.5) ** 2
         + 10 * x[:, 3] + 5 * x[:, 4] + noise * rng.normal(size=n))
    return x, y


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
    x, y = friedman1(2000, np.random.default_rng(2024))
    with tempfile.TemporaryDirectory() as folder:
        db = Path(folder) / "friedman.db"
        KAV.fit(x, y, 10, n_trees=10, n_iter=10, seed=7, verbosity=0, visualdb=str(db))
        page = Path(folder) / "report.html"
        write_report(db, page)
        screenshot(page, IMAGES / "report.png")


if __name__ == "__main__":
    main()
