"""Plot the MD data table that merge_main_output writes.

Draws the temperature and the potential, kinetic and MD energies against
time, and marks each restart: the table has one row per step of every run,
so a run that restarts from a step repeats that step (or goes back), and the
rows of each run are drawn as a curve of their own.  The drawing is the
package's (varnokel_md.plot, also `varnokel-md plot TABLE -o PNG`).

    python plot_md_table.py [TABLE] [PNG]

TABLE defaults to out/md_table.dat beside this script (merge_example.py
writes it), PNG to out/md_table.png there.  Needs matplotlib (the "plot"
extra); draws without a screen.
"""

import argparse
import os
from typing import Optional, Sequence

from varnokel_md.plot import plot_md_table

HERE = os.path.dirname(os.path.abspath(__file__))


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
    done = plot_md_table(table, png)
    shown = os.path.relpath(done.png)
    if shown.startswith(".."):
        shown = done.png
    restarts = ", ".join("%.1f" % t for t in done.restarts_fs) or "none"
    print("wrote %s (%d runs, %d rows, restarts at %s fs)" % (shown, done.runs, done.rows, restarts))


if __name__ == "__main__":
    main()
