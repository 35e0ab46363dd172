"""Plot the MD data table that merge_main_output writes.

Draws the temperature and the potential, kinetic and MD energies against
time, and marks each restart: the table has one row per step of every run,
so a run that restarts from a step repeats that step (or goes back), and the
rows of each run are drawn as a curve of their own.

    python plot_md_table.py [TABLE] [PNG]

TABLE defaults to out/md_table.dat beside this script (merge_example.py
writes it), PNG to out/md_table.png there.  Needs matplotlib (the "plot"
extra); draws without a screen.
"""

import argparse
import os
from typing import List, NamedTuple, Optional, Sequence

import matplotlib

matplotlib.use("Agg")  # no screen; chosen before pyplot is imported
import matplotlib.pyplot as plt  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


class Row(NamedTuple):
    time_fs: float
    step: int
    subsystems: int
    temperature_k: float
    e_pot: float
    e_kin: float
    e_md: float


def read_table(path: str) -> List[Row]:
    rows = []
    with open(path) as f:
        for n, line in enumerate(f, 1):
            if line.startswith("#") or not line.strip():
                continue
            v = line.split()
            if len(v) != 7:
                raise ValueError("%s:%d: expected 7 columns, found %d" % (path, n, len(v)))
            rows.append(
                Row(float(v[0]), int(v[1]), int(v[2]), float(v[3]), float(v[4]),
                    float(v[5]), float(v[6]))
            )
    return rows


def split_runs(rows: Sequence[Row]) -> List[List[Row]]:
    """The rows of each run: a new run starts where the step number does not grow."""
    runs: List[List[Row]] = []
    for row in rows:
        if not runs or row.step <= runs[-1][-1].step:
            runs.append([])
        runs[-1].append(row)
    return runs


def plot(runs: Sequence[Sequence[Row]], title: str, png: str) -> None:
    fig, (ax_t, ax_e, ax_k) = plt.subplots(3, 1, sharex=True, figsize=(9.0, 8.0))
    curves = [
        (ax_t, "temperature_k", "temperature", "tab:red"),
        (ax_e, "e_pot", "potential energy", "tab:blue"),
        (ax_e, "e_md", "MD energy (potential + kinetic)", "black"),
        (ax_k, "e_kin", "kinetic energy", "tab:green"),
    ]
    for ax, field, label, color in curves:
        for i, run in enumerate(runs):
            ax.plot(
                [r.time_fs for r in run],
                [getattr(r, field) for r in run],
                color=color,
                linewidth=1.4,
                marker="." if len(run) < 60 else None,
                markersize=3,
                label=label if i == 0 else None,
            )
    for ax in (ax_t, ax_e, ax_k):
        for i, run in enumerate(runs[1:]):
            ax.axvline(
                run[0].time_fs,
                color="0.45",
                linestyle="--",
                linewidth=1.0,
                label="restart (step repeated)" if i == 0 and ax is ax_t else None,
            )
        ax.grid(True, color="0.9")
        ax.legend(loc="upper left", fontsize="small", framealpha=0.9)
    for i, run in enumerate(runs):
        # run number and step range above each run's stretch
        ax_t.annotate(
            "run %d: steps %d-%d" % (i + 1, run[0].step, run[-1].step),
            xy=(run[0].time_fs, 1.0),
            xycoords=("data", "axes fraction"),
            xytext=(3, 3),
            textcoords="offset points",
            va="bottom",
            fontsize="small",
            color="0.3",
        )
    ax_t.set_ylabel("temperature (K)")
    ax_e.set_ylabel("energy (hartree)")
    ax_k.set_ylabel("kinetic energy (hartree)")
    ax_k.set_xlabel("time (fs)")
    ax_e.ticklabel_format(axis="y", useOffset=False)
    fig.suptitle(title)
    # room above the curves for the legend and the run labels
    for ax in (ax_t, ax_e, ax_k):
        low, high = ax.get_ylim()
        ax.set_ylim(low, high + 0.35 * (high - low))
    fig.tight_layout()
    fig.savefig(png, dpi=110)
    plt.close(fig)


def main(argv: Optional[Sequence[str]] = None) -> None:
    parser = argparse.ArgumentParser(
        description="Plot the MD data table that merge_main_output writes."
    )
    parser.add_argument(
        "table", nargs="?", default=os.path.join(HERE, "out", "md_table.dat"),
        help="MD data table (default: out/md_table.dat beside this script)",
    )
    parser.add_argument(
        "png", nargs="?", default=None,
        help="PNG to write (default: out/md_table.png beside this script)",
    )
    args = parser.parse_args(argv)
    table: str = args.table
    png: str = args.png if args.png is not None else os.path.join(HERE, "out", "md_table.png")
    rows = read_table(table)
    if not rows:
        raise SystemExit("%s: no rows" % table)
    runs = split_runs(rows)
    title = "MD data table %s: %d runs, %d rows" % (os.path.basename(table), len(runs), len(rows))
    plot(runs, title, png)
    shown = os.path.relpath(png)
    if shown.startswith(".."):
        shown = png
    restarts = ", ".join("%.1f" % run[0].time_fs for run in runs[1:]) or "none"
    print("wrote %s (%d runs, %d rows, restarts at %s fs)"
          % (shown, len(runs), len(rows), restarts))


if __name__ == "__main__":
    main()
