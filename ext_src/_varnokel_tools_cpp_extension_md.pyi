"""Merge and thin the text output of restarted VARNOKEL molecular-dynamics runs."""

from typing import List, Sequence, Union

_Path = Union[str, bytes]

__version__: str

def merge_main_output(
    folders: Sequence[_Path],
    folders_as_suffix: bool,
    input_filename: _Path,
    verbose: bool,
    stride_size: int,
    merged_filename: _Path,
    write_merged: bool,
    merged_data_filename: _Path,
    write_parsed_data: bool,
    /,
) -> List[int]:
    """Merge the runs' main output files and write the MD data table.

    Returns the last complete step number of every run (0 for a run without one)."""

def merge_datafile(
    folders: Sequence[_Path],
    folders_as_suffix: bool,
    last_step_nos: Sequence[int],
    filename: _Path,
    merged_filename: _Path,
    stride_size: int,
    verbose: bool,
    /,
) -> None:
    """Merge a per-step data file (a trajectory, say) of the runs, cut at last_step_nos."""

def merge_mullfile(
    folders: Sequence[_Path],
    folders_as_suffix: bool,
    last_step_nos: Sequence[int],
    filename: _Path,
    merged_filename: _Path,
    stride_size: int,
    convert_to_nac: bool,
    verbose: bool,
    /,
) -> None:
    """Merge the runs' Mulliken files, as read or as one net atomic charge per atom."""

def stride_xyz(input: _Path, output: _Path, size: int, /) -> None:
    """Copy every size-th frame of an XYZ trajectory, counted from the first."""
