"""KAV.fit against kav.dask.fit on a local Dask cluster, on the data of boosted_fit.py.

n = 10^5 rows of Friedman #1, 10 epochs of 10 trees. Prints the local fit time (its worker
pool as OpenMP gives it), then for LocalCluster(n_workers=k, threads_per_worker=1,
processes=True) with k = 1 and 2 the fit time, checks that the model is byte-identical to the
local one, and breaks down the time of the trees' epochs as the driving process sees it:
scattering x (once), and per epoch scattering the residual, waiting for the tree tasks and
gathering the encoded trees. What is left of the fit time ("driver") is the work of the driving
process: copying and sorting x, aggregating each stage and solving its weights, as a local fit
does too.
"""
import time

import numpy as np

from common import friedman1
from kav import KAV
from kav._model_bytes import model_to_bytes
from kav._training import TrainingRun

PARAMS = dict(epochs=10, n_trees=10, n_iter=10, verbosity=0)


def timed(fn):
    start = time.perf_counter()
    value = fn()
    return value, time.perf_counter() - start


def cluster_fit(x, y, n_workers):
    from distributed import Client, LocalCluster

    import kav.dask

    with LocalCluster(n_workers=n_workers, threads_per_worker=1, processes=True,
                      dashboard_address=":0") as cluster, Client(cluster) as client:
        def fit():
            run = TrainingRun(x, y, **PARAMS)
            with kav.dask.tree_executor(client, x) as executor:
                run.run(executor)
            return run.finish()[0], executor

        (model, executor), seconds = timed(fit)
    return model, executor, seconds


def main():
    rng = np.random.default_rng(0)
    x, y = friedman1(100_000, rng)
    (local_model, _), local_s = timed(lambda: KAV.fit(x, y, **PARAMS))
    local_bytes = model_to_bytes(local_model)
    print(f"n = {len(y)}, {PARAMS['epochs']} epochs x {PARAMS['n_trees']} trees")
    print(f"{'fit':<28} {'s':>7} {'identical':>9} {'x scatter':>9} {'per epoch: scatter':>18} "
          f"{'tasks':>7} {'gather':>7} {'driver':>7}")
    print(f"{'KAV.fit (local pool)':<28} {local_s:>7.2f}")
    for n_workers in (1, 2):
        model, executor, seconds = cluster_fit(x, y, n_workers)
        timings = executor.timings
        scatter = np.mean([t.scatter for t in timings])
        compute = np.mean([t.compute for t in timings])
        gather = np.mean([t.gather for t in timings])
        driver = (seconds - executor.data_scatter) / len(timings) - scatter - compute - gather
        print(f"{f'kav.dask, {n_workers} worker(s)':<28} {seconds:>7.2f} "
              f"{str(model == local_bytes):>9} {executor.data_scatter:>9.3f} {scatter:>18.4f} "
              f"{compute:>7.3f} {gather:>7.4f} {driver:>7.3f}")


if __name__ == "__main__":
    main()
