"""
Fit and predict
===============

Fit :class:`orv_py.ORVRegressor` on scikit-learn's bundled diabetes data with
its defaults: five fold models, each stopped at its best epoch on its fold,
averaged into one. Then compare predictions and targets on the test rows.
"""

import matplotlib.pyplot as plt
import numpy as np
from sklearn.datasets import load_diabetes
from sklearn.model_selection import train_test_split

from orv_py import ORVRegressor

X, y = load_diabetes(return_X_y=True, as_frame=True)
X_train, X_test, y_train, y_test = train_test_split(X, y, random_state=0)

reg = ORVRegressor(random_state=0).fit(X_train, y_train)
pred = reg.predict(X_test)

# R²: 1 is a perfect fit, 0 is no better than predicting the training mean.
print(f"R² on the test rows: {reg.score(X_test, y_test):.3f}")
# One entry per fold model: the number of stages (epochs) early stopping kept.
print("stages kept per fold model:", reg.best_epoch_ + 1)

fig, ax = plt.subplots(figsize=(4.5, 4.5), layout="constrained")
ax.scatter(y_test, pred, s=12)
lims = [min(y_test.min(), pred.min()), max(y_test.max(), pred.max())]
ax.plot(lims, lims, "k--", lw=1)
ax.set_xlabel("target")
ax.set_ylabel("prediction")
ax.set_title("Test rows")
plt.show()

# %%
# The fitted native model is ``reg.model_``; unlike ``reg.predict`` it is not
# clipped to the training target's range, which the two agree on here:
print(np.allclose(np.clip(reg.model_.predict(X_test.to_numpy()), *reg.target_range_), pred))
