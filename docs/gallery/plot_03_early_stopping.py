"""
Early stopping and folds
========================

With its defaults the estimator fits one model per fold and stops each when
the error on its own fold has not improved for five epochs.
:func:`orv_py.plotting.plot_training_curve` draws every fold's training and
validation error per epoch and marks the epoch each fold kept.
"""

import matplotlib.pyplot as plt
from sklearn.datasets import make_friedman1

from orv_py import ORVRegressor
from orv_py.plotting import plot_training_curve

X, y = make_friedman1(n_samples=1000, noise=1.0, random_state=0)
reg = ORVRegressor(n_folds=3, random_state=0).fit(X, y)
print("epochs run per fold:", reg.n_epochs_, "kept:", reg.best_epoch_ + 1)

plot_training_curve(reg)
plt.show()

# %%
# With ``n_folds=None`` one tenth of the rows is held out once, and a single
# model is kept.
single = ORVRegressor(n_folds=None, random_state=0).fit(X, y)
print("epoch kept:", single.best_epoch_ + 1, "of", single.n_epochs_)
plot_training_curve(single)
plt.show()
