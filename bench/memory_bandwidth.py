"""This machine's memory bandwidth, the floor under a fit's passes over its rows.

Three loops over arrays far larger than the caches (numpy, one thread): a streaming read (sum),
a streaming copy (read and write), and a gather from random places, each a 64-byte cache line
of its own (what an action does per changed row: the rows of one bin lie far apart). Each figure is the best of five runs.

Usage: python3 bench/memory_bandwidth.py [MB] (default 512 MB per array)
"""
import sys

import numpy as np

from common import best_time

LINE = 64  # bytes per cache line


def main():
    size = int(sys.argv[1]) if len(sys.argv) > 1 else 512
    n = size * 2**20 // 8
    a = np.random.default_rng(0).random(n)
    b = np.empty_like(a)
    read = best_time(lambda: a.sum(), 5)
    copy = best_time(lambda: np.copyto(b, a), 5)
    # One double from each of n / 8 random places: every read a cache line of its own.
    picks = np.random.default_rng(1).integers(0, n, size=n // 8)
    gather = best_time(lambda: a.take(picks), 5)
    print(f"arrays of {size} MB, one thread")
    print(f"streaming read  {a.nbytes / read / 1e9:6.2f} GB/s")
    print(f"streaming copy  {2 * a.nbytes / copy / 1e9:6.2f} GB/s (read + write)")
    print(f"random lines    {len(picks) / gather / 1e6:6.2f} million 64-byte lines/s "
          f"({len(picks) * LINE / gather / 1e9:.2f} GB/s)")


if __name__ == "__main__":
    main()
