"""The native engine of varnokel_md: the merges with keyword arguments and structured results."""
from typing import Any, Sequence

Path = str | bytes
Span = tuple[int, int, int] | None  # first, last, count
Compress = str | None  # "zstd", "gzip", "xz"

class OrderError(RuntimeError):
    """args: (message, run index, last step of the run before, first step of the run)."""

class Cancel:
    def __init__(self) -> None: ...
    def set(self) -> None: ...
    def is_set(self) -> bool: ...

class Counter:
    def __init__(self) -> None: ...
    @property
    def value(self) -> int: ...
    @property
    def runs(self) -> int: ...

class CutPoints:
    def __init__(self) -> None: ...
    def values(self) -> list[int]: ...

class MainRun:
    @property
    def missing(self) -> bool: ...
    @property
    def first_line(self) -> int | None: ...
    @property
    def steps(self) -> Span: ...
    @property
    def kept(self) -> Span: ...
    @property
    def cut(self) -> Span: ...
    @property
    def floor(self) -> int: ...
    @property
    def last_step_no(self) -> int: ...
    @property
    def merged_end(self) -> int: ...
    @property
    def table_end(self) -> int: ...
    @property
    def header_written(self) -> bool: ...
    @property
    def check(self) -> dict[str, Any]:
        """compared, agrees, largest, largest_quantity, worst_ratio, worst_difference,
        worst_quantity, first (step, kept_run, quantity, kept, repeat, numeric, kept_line,
        repeat_line; or None), kept_runs, steps (ranges)."""
    @property
    def checks(self) -> list[dict[str, int]]: ...
    @property
    def held(self) -> list[tuple[int, int, list[float], list[int]]]: ...
    @property
    def held_steps(self) -> list[tuple[int, int]]: ...
    @property
    def unmatched(self) -> list[int]: ...
    @property
    def unmatched_ranges(self) -> list[tuple[int, int]]: ...

class FrameRun:
    @property
    def missing(self) -> bool: ...
    @property
    def kept(self) -> int: ...
    @property
    def highest(self) -> int | None: ...
    @property
    def out_end(self) -> int: ...
    @property
    def nac_end(self) -> int: ...
    @property
    def check(self) -> dict[str, Any]:
        """compared, agrees, largest, largest_quantity, worst_ratio, worst_difference,
        worst_quantity, first (step, kept_run, quantity, kept, repeat, numeric, kept_line,
        repeat_line; or None), kept_runs, steps (ranges)."""
    @property
    def checks(self) -> list[dict[str, int]]: ...
    @property
    def held(self) -> list[tuple[int, int, int, bytes]]: ...
    @property
    def held_steps(self) -> list[tuple[int, int]]: ...
    @property
    def unmatched(self) -> list[int]: ...
    @property
    def unmatched_ranges(self) -> list[tuple[int, int]]: ...

def build_info() -> dict[str, Any]:
    """pybind11: its version; reads, writes: the compressed formats; gzip: "isa-l", "zlib" or ""."""

def check_compress(compress: Compress, level: int | None = None) -> None: ...

def merge_main(inputs: Sequence[Path], *, merged: Path | None = None, table: Path | None = None,
               stride: int = 1, whole_lines: bool = False, first_run: int = 0,
               last_step_nos: Sequence[int] = ..., highest: int = 0, header_written: bool = False,
               merged_offset: int = 0, table_offset: int = 0, cut_points: CutPoints | None = None,
               counter: Counter | None = None, cancel: Cancel | None = None, compress: Compress = None,
               level: int | None = None, check: bool = False, atol: float = 1e-5, rtol: float = 1e-6,
               held: Sequence[tuple[int, int, Sequence[float], Sequence[int]]] = ...,
               check_bound: int = ..., held_out: bool = True) -> list[MainRun]: ...

def first_step(path: Path, *, whole_lines: bool = False, counter: Counter | None = None,
               cancel: Cancel | None = None) -> int | None: ...

def merge_frames(inputs: Sequence[Path], *, cut_points: CutPoints | None = None,
                 last_step_nos: Sequence[int] | None = None, output: Path | None = None,
                 nac_output: Path | None = None, mulliken: bool = False, stride: int = 1,
                 whole_lines: bool = False, first_run: int = 0, highest: int | None = None,
                 output_offset: int = 0, nac_offset: int = 0, counter: Counter | None = None,
                 cancel: Cancel | None = None, compress: Compress = None,
                 level: int | None = None, check: bool = False, atol: float = 1e-5, rtol: float = 1e-6,
                 held: Sequence[tuple[int, int, int, bytes]] = ..., check_bound: int = ...,
                 held_out: bool = True) -> list[FrameRun]: ...

class ChainScan:
    @property
    def found(self) -> list[list[str | None]]:
        """Per name, per run: the path found, or None."""
    @property
    def identities(self) -> list[list[dict[str, int] | None]]:
        """Per name, per run: size, mtime_ns, dev, ino, or None (no file, or its stat failed)."""
    @property
    def uncertain(self) -> list[tuple[int, int]]:
        """(name index, run index) of each file found whose stat failed (not ENOENT, ENOTDIR)."""
    @property
    def same(self) -> list[int]:
        """For the leading runs whose line begins with their files' text as the record writes
        it: that text's length."""
    @property
    def last_steps(self) -> list[int | None]:
        """For the same runs: the last_step_no of the figures after that text, or None where it
        is not written there as an integer."""

def scan_chain(runs: list[str], names: list[str], suffix: bool,
               lines: Sequence[str | tuple[int, int]] = ..., *, threads: int = 0,
               source: bytes | None = None) -> ChainScan:
    """threads: 0 for one per 256 files, up to the cores; at most 64. A line (start, end) is
    those bytes of source, which are ASCII."""

# Where the build has zlib or ISA-L (varnokel_md._check.tail_crc32s reads the tails itself otherwise).
def tail_crc32s(paths: list[bytes], ends: list[int], tail: int) -> list[int | None]:
    """The CRC-32 of each file's last `tail` bytes before its end; None for a file that is not
    a regular file or cannot be read."""

def crc32(data: bytes) -> int:
    """zlib.crc32(data)."""

TAIL_CRC_ISAL: bool  # whether tail_crc32s and crc32 take ISA-L's CRC-32 (else zlib's)

def line_spans(data: bytes, size: int) -> list[tuple[int, int]]:
    """(start, end) of every line of data[:size] that ends with a line feed (end: the feed)."""

def stride_xyz(input: Path, output: Path, size: int, *, compress: Compress = None, level: int | None = None,
               counter: Counter | None = None, cancel: Cancel | None = None) -> None: ...

def decompress(input: Path, output: Path, *, counter: Counter | None = None,
               cancel: Cancel | None = None) -> None: ...

class ArrayFile:
    """A per-step file read into NumPy arrays piece by piece; opened on the first read."""
    def __init__(self, path: Path, *, kind: str = "trajectory", every: int = 1,
                 step_set: Sequence[int] | None = None,
                 step_range: tuple[int | None, int | None, int] | None = None,
                 atom_index: Sequence[int] | None = None,
                 atom_slice: tuple[int | None, int | None, int | None] | None = None,
                 float32: bool = False, threads: int = 0) -> None: ...
    def read(self, max_frames: int = -1) -> dict[str, Any]:
        """kind, frames, at_end, steps, times, title, symbols, file_atoms, values; for a Mulliken
        file also charges, orbital_atoms, orbital_symbols, orbital_labels."""
    def close(self) -> None: ...
    @property
    def path(self) -> str: ...

class _Numbers:
    """The memory of an array that ArrayFile.read returns (a buffer)."""
