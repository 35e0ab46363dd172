"""The extension's four functions with keyword parameters.

Each passes its arguments on unchanged, in the extension's order, so that it accepts what the
extension accepts and raises what it raises; only the switches have defaults."""
from __future__ import annotations

from typing import Sequence, Union

import _varnokel_tools_cpp_extension_md as _ext

Path = Union[str, bytes]


def merge_main_output(*, folders: Sequence[Path], input_filename: Path, merged_filename: Path,
                      merged_data_filename: Path, folders_as_suffix: bool = False, verbose: bool = False,
                      stride_size: int = 1, write_merged: bool = True,
                      write_parsed_data: bool = True) -> list[int]:
    """Merge the runs' main outputs into merged_filename and write the MD data table to
    merged_data_filename; return the last complete step of every run (0 for a run without)."""
    return _ext.merge_main_output(folders, folders_as_suffix, input_filename, verbose, stride_size,
                                  merged_filename, write_merged, merged_data_filename, write_parsed_data)


def merge_datafile(*, folders: Sequence[Path], last_step_nos: Sequence[int], filename: Path,
                   merged_filename: Path, folders_as_suffix: bool = False, stride_size: int = 1,
                   verbose: bool = False) -> None:
    """Merge a per-step data file (a trajectory, say) of the runs, cut at last_step_nos (the
    result of merge_main_output for the same runs)."""
    _ext.merge_datafile(folders, folders_as_suffix, last_step_nos, filename, merged_filename, stride_size,
                        verbose)


def merge_mullfile(*, folders: Sequence[Path], last_step_nos: Sequence[int], filename: Path,
                   merged_filename: Path, folders_as_suffix: bool = False, stride_size: int = 1,
                   convert_to_nac: bool = False, verbose: bool = False) -> None:
    """Merge the runs' Mulliken files, as read or (convert_to_nac) as one net atomic charge per
    atom, cut at last_step_nos."""
    _ext.merge_mullfile(folders, folders_as_suffix, last_step_nos, filename, merged_filename, stride_size,
                        convert_to_nac, verbose)


def stride_xyz(*, input: Path, output: Path, size: int) -> None:
    """Copy frames 0, size, 2*size, ... of the XYZ trajectory input to output."""
    _ext.stride_xyz(input, output, size)
