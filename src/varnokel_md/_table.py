"""The MD data table as a NumPy structured array."""
from __future__ import annotations

import os
import warnings
from typing import TYPE_CHECKING, Any

from ._files import StrPath

if TYPE_CHECKING:
    import numpy

# The distribution is installed from its source folder, so the extra is named as pip takes it there.
EXTRA_HINT = "the 'table' extra: pip install numpy, or pip install \".[table]\" in the source folder"

# The table's columns, in file order.
FIELDS: list[tuple[str, str]] = [
    ("time", "f8"), ("step", "i8"), ("subsystems", "i8"), ("temperature", "f8"),
    ("potential", "f8"), ("kinetic", "f8"), ("md_energy", "f8"),
]


def read_md_table(path: StrPath) -> numpy.ndarray[Any, numpy.dtype[numpy.void]]:
    """The MD data table that merge writes (md_table.dat) as a NumPy structured array with the
    fields time (fs), step, subsystems, temperature (K), potential, kinetic and md_energy
    (hartree), one element per row. Needs NumPy, which the `table` extra installs."""
    try:
        import numpy as np
    except ImportError as e:
        raise ImportError("read_md_table needs NumPy (" + EXTRA_HINT + ")",
                          name="numpy") from e
    name = os.fspath(path)
    with warnings.catch_warnings():
        # A table of the header line alone is an empty table, not a problem.
        warnings.filterwarnings("ignore", message=".*(input contained no data|[Ee]mpty input file)")
        try:
            # (annotated, so that the result is typed also where NumPy is not installed)
            rows: numpy.ndarray[Any, numpy.dtype[numpy.void]] = np.loadtxt(
                name, dtype=np.dtype(FIELDS), comments="#", ndmin=1)
        except ValueError as e:
            raise ValueError(f"{name}: {e}") from None
    return rows
