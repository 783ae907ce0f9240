"""
A single grid tensor
====================

:meth:`orv_py.GridTensor.fit` fits one two-tensor product model on a grid of
intervals per feature. On two features, the prediction is piecewise constant
on the rectangles of the two grids.
"""

import matplotlib.pyplot as plt
import numpy as np

from orv_py import GridTensor

rng = np.random.default_rng(0)
x = rng.uniform(-1, 1, size=(2000, 2))
y = np.exp(x[:, 0]) * (1.5 + np.sin(2 * x[:, 1])) + rng.normal(scale=0.05, size=2000)

tensor, result = GridTensor.fit(x, y, n_iter=12, split_try=10, colsample_bytree=1.0, seed=0)
print(f"training MSE {result.err:.4f}; splits per feature:", [len(s) for s in tensor.splits])

g = np.linspace(-1, 1, 200)
gx, gy = np.meshgrid(g, g)
grid = np.column_stack([gx.ravel(), gy.ravel()])

fig, (truth, fitted) = plt.subplots(1, 2, figsize=(8, 3.5), layout="constrained", sharey=True)
truth.pcolormesh(gx, gy, np.exp(gx) * (1.5 + np.sin(2 * gy)), shading="auto")
truth.set_title("target function")
mesh = fitted.pcolormesh(gx, gy, tensor.predict(grid).reshape(gx.shape), shading="auto")
fitted.set_title("grid tensor")
for ax in (truth, fitted):
    ax.set_xlabel("$x_0$")
truth.set_ylabel("$x_1$")
fig.colorbar(mesh, ax=fitted)
plt.show()
