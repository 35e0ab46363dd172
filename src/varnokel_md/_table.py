"""The MD data table as a NumPy structured array."""
from __future__ import annotations

import contextlib
import gzip
import lzma
import os
import shutil
import tempfile
import warnings
from typing import IO, TYPE_CHECKING, Any, Iterator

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


@contextlib.contextmanager
def _text_of(name: str) -> Iterator[IO[str]]:
    """The table's text, plain or compressed (told by its first bytes, as the engine tells its
    inputs): gzip and xz through the standard library, zstd (which Python 3.8 lacks) decoded by
    the engine into a temporary file."""
    with open(name, "rb") as f:
        head = f.read(6)
    if head[:2] == b"\x1f\x8b":
        with gzip.open(name, "rt", encoding="utf-8", newline="") as t:
            yield t
    elif head == b"\xfd7zXZ\x00":
        with lzma.open(name, "rt", encoding="utf-8", newline="") as t:
            yield t
    elif head[:4] == b"\x28\xb5\x2f\xfd":
        from . import _engine

        folder = tempfile.mkdtemp(prefix="varnokel-md-table-")
        try:
            plain = os.path.join(folder, "table")
            _engine.decompress(os.fsencode(name), os.fsencode(plain))
            with open(plain, encoding="utf-8", newline="") as t:
                yield t
        finally:
            shutil.rmtree(folder, ignore_errors=True)
    else:
        with open(name, encoding="utf-8", newline="") as t:
            yield t


def read_md_table(path: StrPath) -> numpy.ndarray[Any, numpy.dtype[numpy.void]]:
    """The MD data table that merge writes (md_table.dat) as a NumPy structured array with the
    fields time (fs), step, subsystems, temperature (K), potential, kinetic and md_energy
    (hartree), one element per row. A table compressed as gzip, xz or zstd is read as the plain
    one. Needs NumPy, which the `table` extra installs."""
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
            with _text_of(name) as text:
                # (annotated, so that the result is typed also where NumPy is not installed)
                rows: numpy.ndarray[Any, numpy.dtype[numpy.void]] = np.loadtxt(
                    text, dtype=np.dtype(FIELDS), comments="#", ndmin=1)
        except ValueError as e:
            raise ValueError(f"{name}: {e}") from None
    return rows
