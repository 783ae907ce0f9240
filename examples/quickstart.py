"""Quick start: fit ORVRegressor with early stopping on scikit-learn's bundled
diabetes data, compare its test error with the mean predictor's, then use the
native model underneath: a single grid tensor, and an ORV model saved, loaded
back and checked to predict the same."""

import os
import tempfile

import numpy as np
from sklearn.datasets import load_diabetes
from sklearn.linear_model import LinearRegression
from sklearn.model_selection import train_test_split

from orv_py import ORV, GridTensor, ORVRegressor


def rmse(a, b):
    return float(np.sqrt(np.mean((np.asarray(a) - np.asarray(b)) ** 2)))


def main() -> None:
    x, y = load_diabetes(return_X_y=True, as_frame=True)
    x_train, x_test, y_train, y_test = train_test_split(x, y, test_size=0.25, random_state=0)

    # Early stopping fits one model per fold of 5, each stopped at its best epoch on
    # its held-out fold, and averages them.
    reg = ORVRegressor(early_stopping=True, random_state=0).fit(x_train, y_train)
    print(f"Diabetes data: {len(x)} patients, {x.shape[1]} features; the target is disease progression one "
          f"year on (range {y.min():.0f}-{y.max():.0f}). {len(x_test)} rows held out for testing.")
    print(f"ORVRegressor test RMSE:   {rmse(y_test, reg.predict(x_test)):.2f}  (root mean squared error, "
          "in the target's units; lower is better)")
    print(f"mean predictor test RMSE: {rmse(y_test, np.full(len(y_test), y_train.mean())):.2f}  (always "
          "predicting the training mean: the baseline to beat)")
    linear = LinearRegression().fit(x_train, y_train).score(x_test, y_test)
    print(f"R² on test: {reg.score(x_test, y_test):.3f}  (share of the test target's variance explained: "
          f"1 is perfect, 0 is the mean predictor;")
    print(f"  a linear regression gets {linear:.3f} on these rows: the data are small and noisy, and "
          "a test R² of 0.2-0.5 is usual on them)")
    print(f"early stopping, one model per fold of 5: epochs run {reg.n_epochs_.tolist()}, best epoch kept "
          f"{(reg.best_epoch_ + 1).tolist()}")
    print("  (each fold's model ran until its held-out fold's error stopped falling and kept its best epoch;")
    print("   the five models are averaged into the one that predicts)")
    top = np.argsort(reg.feature_importances_)[::-1][:3]
    print("most important features:", ", ".join(reg.feature_names_in_[top]))

    # The native classes take float64 NumPy arrays.
    xa_train, xa_test = x_train.to_numpy(np.float64), x_test.to_numpy(np.float64)
    ya_train, ya_test = y_train.to_numpy(np.float64), y_test.to_numpy(np.float64)
    tensor, _ = GridTensor.fit(xa_train, ya_train, n_iter=10, split_try=10, colsample_bytree=1.0, seed=7)
    print(f"single grid tensor (one boosting stage's building block) test RMSE: "
          f"{rmse(ya_test, tensor.predict(xa_test)):.2f}")

    model, fit_result = ORV.fit(xa_train, ya_train, 3, seed=7, verbosity=0)
    pred = model.predict(xa_test)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "diabetes.orv")
        model.save(path)
        loaded = ORV.load(path)
    if not np.array_equal(pred, loaded.predict(xa_test)):
        raise SystemExit("the loaded model predicts differently from the saved one")
    print(f"ORV (3 epochs) test RMSE: {rmse(ya_test, pred):.2f}; saved, loaded and predicted again: identical")


if __name__ == "__main__":
    main()
