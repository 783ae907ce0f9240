"""Fit a single grid tensor and a boosted ORV model on scikit-learn's diabetes
data (shipped inside scikit-learn), save the ORV model, load it back and check
that the loaded model predicts the same."""

import os
import tempfile

import numpy as np
from sklearn.datasets import load_diabetes
from sklearn.model_selection import train_test_split

from orv_py import ORV, GridTensor


def main() -> None:
    x, y = load_diabetes(return_X_y=True)
    x_train, x_test, y_train, y_test = train_test_split(
        np.ascontiguousarray(x, dtype=np.float64),
        np.ascontiguousarray(y, dtype=np.float64),
        test_size=0.25,
        random_state=0,
    )

    tensor, _ = GridTensor.fit(x_train, y_train, n_iter=10, split_try=10, colsample_bytree=1.0, seed=7)
    tensor_mse = float(np.mean((y_test - tensor.predict(x_test)) ** 2))

    model, fit_result = ORV.fit(x_train, y_train, 5, n_trees=20, n_iter=10, seed=7, verbosity=0)
    pred = model.predict(x_test)
    baseline = float(np.mean((y_test - y_train.mean()) ** 2))
    test_mse = float(np.mean((y_test - pred) ** 2))

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "diabetes.orv")
        model.save(path)
        loaded = ORV.load(path)
    reloaded_pred = loaded.predict(x_test)
    if not np.array_equal(pred, reloaded_pred):
        raise SystemExit("the loaded model predicts differently from the saved one")

    print(f"grid tensor test MSE: {tensor_mse:.2f}")
    print(f"ORV stages:           {len(model.stage_predictors)}")
    print(f"ORV train MSE:        {fit_result.err:.2f}")
    print(f"ORV test MSE:         {test_mse:.2f}")
    print(f"test MSE of the mean: {baseline:.2f}")
    print("saved, loaded and predicted again: identical predictions")


if __name__ == "__main__":
    main()
