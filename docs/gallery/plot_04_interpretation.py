"""
Importance, partial dependence and shape functions
==================================================

The model is a product of per-feature step functions, so it explains itself
directly: feature importance from the variance of each feature's factors,
partial dependence and ICE curves, and the step functions themselves.
"""

import matplotlib.pyplot as plt
from sklearn.datasets import load_diabetes

from orv_py import ORVRegressor
from orv_py.plotting import plot_importance, plot_partial_dependence, plot_shape_functions

X, y = load_diabetes(return_X_y=True, as_frame=True)
reg = ORVRegressor(n_folds=None, random_state=0).fit(X, y)

plot_importance(reg, X)
plt.show()

# %%
# Partial dependence (the average) and ICE curves (single rows) of the three
# most important features.
top = list(X.columns[reg.feature_importances_.argsort()[::-1][:3]])
plot_partial_dependence(reg, X, top, kind="both", n_ice=30)
plt.show()

# %%
# Each stage's backbone (top) and tilt (bottom) of the same features.
plot_shape_functions(reg, top, X=X)
plt.show()
