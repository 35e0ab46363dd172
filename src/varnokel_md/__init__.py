"""Merge the text output of restarted VARNOKEL molecular-dynamics runs: the whole chain in one
call (`merge`), a study's simulations at once (`merge_many`), what it keeps (`report`), keyword
forms of the extension's functions, and the command line `varnokel-md`.

The file work is done by the package's native engine `varnokel_md._engine`, built from the C++ core of
the extension module `_varnokel_tools_cpp_extension_md`."""

from typing import TYPE_CHECKING, Any, List

from _varnokel_tools_cpp_extension_md import __version__

from ._chain import MD_TABLE, merge, nac_name, report, sort_runs, stride
from ._files import find_run_file, run_file
from ._keywords import merge_datafile, merge_main_output, merge_mullfile, stride_xyz
from ._lock import FolderLockedError, LocksRefusedError
from ._report import Gap, Overlap, Report, RunReport, Steps
from ._results import RunOrderError
from ._table import read_md_table

if TYPE_CHECKING:
    from ._arrays import Charges, Merged, RunKept, StepRecord, Trajectory, iter_trajectory, load, read_charges, \
        read_trajectory
    from ._campaign import CampaignReport, SimulationResult, merge_many

# The array readers, imported on first use (they import NumPy).
_ARRAYS = ("Charges", "Merged", "RunKept", "StepRecord", "Trajectory", "iter_trajectory", "load", "read_charges",
           "read_trajectory")


def __getattr__(name: str) -> Any:
    # The study's API is imported on first use: a merge alone does not pay for its imports.
    if name in ("CampaignReport", "SimulationResult", "merge_many"):
        from . import _campaign

        return getattr(_campaign, name)
    if name in _ARRAYS:
        from . import _arrays

        return getattr(_arrays, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> List[str]:
    # The names imported on first use are attributes too: tools that list a module's members
    # (autodoc, completion) find them.
    return sorted(set(globals()) | set(__all__))


__all__ = [
    "CampaignReport",
    "Charges",
    "FolderLockedError",
    "Gap",
    "LocksRefusedError",
    "MD_TABLE",
    "Merged",
    "Overlap",
    "Report",
    "RunKept",
    "RunOrderError",
    "RunReport",
    "SimulationResult",
    "StepRecord",
    "Steps",
    "Trajectory",
    "__version__",
    "find_run_file",
    "iter_trajectory",
    "load",
    "merge",
    "merge_datafile",
    "merge_main_output",
    "merge_many",
    "merge_mullfile",
    "nac_name",
    "read_charges",
    "read_md_table",
    "read_trajectory",
    "report",
    "run_file",
    "sort_runs",
    "stride",
    "stride_xyz",
]
