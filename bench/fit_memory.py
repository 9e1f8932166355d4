"""The memory a boosted fit takes: peak RSS minus the RSS just before KAV.fit.

Each measurement runs in a fresh process (peak RSS never goes down within one), with the
configuration of boosted_fit.py: Friedman #1, 10 features, KAV.fit(epochs=10, n_trees=10,
n_iter=10). Usage: python3 bench/fit_memory.py [n ...] (default 10^5).
"""
import subprocess
import sys

CHILD = r"""
import resource, sys
import numpy as np
sys.path.insert(0, {bench!r})
from common import friedman1
from kav import KAV

def rss_mb():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024

x, y = friedman1({n}, np.random.default_rng(0))
before = rss_mb()
KAV.fit(x, y, epochs=10, n_trees=10, n_iter=10, verbosity=0)
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
print(f"{{before:.0f}} {{peak:.0f}}")
"""


def main():
    from pathlib import Path

    bench = str(Path(__file__).resolve().parent)
    sizes = [int(a) for a in sys.argv[1:]] or [100_000]
    print(f"{'n':>7} {'RSS before fit MB':>18} {'peak RSS MB':>12} {'fit own MB':>11}")
    for n in sizes:
        out = subprocess.run([sys.executable, "-c", CHILD.format(bench=bench, n=n)],
                             check=True, capture_output=True, text=True).stdout.split()
        before, peak = float(out[0]), float(out[1])
        print(f"{n:>7} {before:>18.0f} {peak:>12.0f} {peak - before:>11.0f}")


if __name__ == "__main__":
    main()
