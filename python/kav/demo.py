"""Demo: fit a KAV model on Friedman #1 data, report its accuracy, save and reload it.

Run with `python -m kav.demo`.
"""
import os
import tempfile

import numpy as np

from kav import KAV


def friedman1(n, rng, noise=1.0):
    x = rng.uniform(size=(n, 10))
    y = (10 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20 * (x[:, 2] - 0.5) ** 2
         + 10 * x[:, 3] + 5 * x[:, 4] + noise * rng.normal(size=n))
    return x, y


def rmse(a, b):
    return float(np.sqrt(np.mean((a - b) ** 2)))


def main():
    rng = np.random.default_rng(2024)
    x_train, y_train = friedman1(4000, rng)
    x_test, y_test = friedman1(2000, rng)

    print("Fitting a KAV model on Friedman #1 (4000 training rows, 10 features, noise 1.0)")
    model, result = KAV.fit(x_train, y_train, epochs=10, n_trees=10, n_iter=10, seed=7)

    baseline = float(np.mean(y_train))
    test_pred = model.predict(x_test)
    print()
    print(f"{'':24}{'train RMSE':>12}{'test RMSE':>12}")
    print(f"{'constant prediction':24}{rmse(y_train, baseline):>12.4f}{rmse(y_test, baseline):>12.4f}")
    print(f"{'KAV (10 epochs)':24}{rmse(y_train, result.y_hat):>12.4f}{rmse(y_test, test_pred):>12.4f}")

    weights = [w for stage in model.stage_predictors for w in (stage.scaling_plus, stage.scaling_minus)]
    print(f"stage weights range from {min(weights):.4g} to {max(weights):.4g}")

    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "model.kav")
        model.save(path)
        reloaded = KAV.load(path)
        same = np.array_equal(reloaded.predict(x_test).view(np.uint64), test_pred.view(np.uint64))
        print(f"saved {os.path.getsize(path)} bytes and reloaded: predictions "
              f"{'identical bit for bit' if same else 'DIFFER'}")
    if not same:
        raise SystemExit(1)


if __name__ == "__main__":
    main()
