"""
The run database and the report
================================

``visualdb`` records every split, component state and error of a fit in an
SQLite file. :class:`orv_py.rundb.RunDatabase` reads it back as DataFrames, and
:func:`orv_py.report.write_report` turns one run into a self-contained HTML
page.
"""

import os
import tempfile

import matplotlib.pyplot as plt
import numpy as np

from orv_py import ORV
from orv_py.report import write_report
from orv_py.rundb import RunDatabase

rng = np.random.default_rng(0)
x = rng.uniform(-1, 1, size=(500, 3))
y = np.sin(3 * x[:, 0]) + x[:, 1] ** 2 + rng.normal(scale=0.1, size=500)

folder = tempfile.mkdtemp()
path = os.path.join(folder, "run.db")
ORV.fit(x, y, 6, n_trees=4, n_iter=8, seed=0, verbosity=0, visualdb=path)

with RunDatabase(path) as db:
    epochs = db.epochs()
    splits = db.splits(epoch=0, tree_id=0)
print(epochs[["epoch", "error_before", "train_error", "stage_error"]])
print(f"{len(splits)} actions in tree 0 of epoch 0")

fig, ax = plt.subplots(figsize=(5, 3), layout="constrained")
ax.plot(epochs["epoch"], epochs["error_before"], "o-", label="training MSE before the epoch")
ax.plot(epochs["epoch"], epochs["stage_error"], "s--", label="the new stage's MSE on its target")
ax.set_xlabel("epoch")
ax.legend()
plt.show()

# %%
# The report is one HTML file that needs no network to be viewed.
html = write_report(path, os.path.join(folder, "report.html"))
print(f"report: {os.path.getsize(os.path.join(folder, 'report.html')) // 1024} KiB")
