"""A plot of the MD data table: temperature and the potential, kinetic and MD energies against
time, with each restart marked. Needs matplotlib, which the `plot` extra installs."""
from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any, NamedTuple

from ._files import StrPath
from ._table import read_md_table

if TYPE_CHECKING:
    import numpy

# The distribution is installed from its source folder, so the extra is named as pip takes it there.
PLOT_HINT = "the 'plot' extra: pip install matplotlib, or pip install \".[plot]\" in the source folder"


class Plotted(NamedTuple):
    png: str
    runs: int
    rows: int
    restarts_fs: list[float]  # the time of each restart


def split_runs(rows: numpy.ndarray[Any, numpy.dtype[numpy.void]]) -> list[list[int]]:
    """The row indices of each run: the table holds every step of every run in run order, so a
    new run starts where the step number does not grow."""
    runs: list[list[int]] = []
    previous: int | None = None
    for i, step in enumerate(rows["step"].tolist()):
        if previous is None or step <= previous:
            runs.append([])
        runs[-1].append(i)
        previous = step
    return runs


def plot_md_table(table: StrPath, png: StrPath | None = None) -> Plotted:
    """Draw the MD data table `table` into the PNG file `png` (default: the table's name with
    .png in place of its extension) and say what was drawn."""
    try:
        import matplotlib
    except ImportError as e:
        raise ImportError("the plot needs matplotlib (" + PLOT_HINT + ")",
                          name="matplotlib") from e
    matplotlib.use("Agg")  # no screen; chosen before pyplot is imported
    import matplotlib.pyplot as plt

    table_name = os.fspath(table)
    out = os.path.splitext(table_name)[0] + ".png" if png is None else os.fspath(png)
    rows = read_md_table(table_name)
    if len(rows) == 0:
        raise ValueError(f"{table_name}: the table has no rows")
    runs = split_runs(rows)
    time = rows["time"]
    fig, (ax_t, ax_e, ax_k) = plt.subplots(3, 1, sharex=True, figsize=(9.0, 8.0))
    curves = [
        (ax_t, "temperature", "temperature", "tab:red"),
        (ax_e, "potential", "potential energy", "tab:blue"),
        (ax_e, "md_energy", "MD energy (potential + kinetic)", "black"),
        (ax_k, "kinetic", "kinetic energy", "tab:green"),
    ]
    for ax, column, label, color in curves:
        for i, run in enumerate(runs):
            ax.plot(time[run], rows[column][run], color=color, linewidth=1.4,
                    marker="." if len(run) < 60 else None, markersize=3,
                    label=label if i == 0 else None)
    restarts = [float(time[run[0]]) for run in runs[1:]]
    for ax in (ax_t, ax_e, ax_k):
        for i, t in enumerate(restarts):
            ax.axvline(t, color="0.45", linestyle="--", linewidth=1.0,
                       label="restart (step repeated)" if i == 0 and ax is ax_t else None)
        ax.grid(True, color="0.9")
        ax.legend(loc="upper left", fontsize="small", framealpha=0.9)
    steps = rows["step"]
    for i, run in enumerate(runs):
        # run number and step range above each run's stretch
        ax_t.annotate(f"run {i + 1}: steps {steps[run[0]]}-{steps[run[-1]]}",
                      xy=(float(time[run[0]]), 1.0), xycoords=("data", "axes fraction"),
                      xytext=(3, 3), textcoords="offset points", va="bottom", fontsize="small",
                      color="0.3")
    ax_t.set_ylabel("temperature (K)")
    ax_e.set_ylabel("energy (hartree)")
    ax_k.set_ylabel("kinetic energy (hartree)")
    ax_k.set_xlabel("time (fs)")
    ax_e.ticklabel_format(axis="y", useOffset=False)
    fig.suptitle(f"MD data table {os.path.basename(table_name)}: {len(runs)} runs, {len(rows)} rows")
    # room above the curves for the legend and the run labels
    for ax in (ax_t, ax_e, ax_k):
        low, high = ax.get_ylim()
        ax.set_ylim(low, high + 0.35 * (high - low))
    fig.tight_layout()
    fig.savefig(out, dpi=110)
    plt.close(fig)
    return Plotted(out, len(runs), len(rows), restarts)
