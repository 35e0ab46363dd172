"""The command line: varnokel-md merge | report | campaign | stride | plot.

Results go to stdout; progress, warnings and errors to stderr. Exit status 0 on success, 1 when
the work fails (one line `varnokel-md: error: <message>`), 2 for a usage error, 75 when OUT_DIR
is being merged by another process, 130 after Ctrl-C and 128 + the signal's number after SIGTERM
or SIGHUP, which end a command as Ctrl-C does."""
from __future__ import annotations

import argparse
import os
import signal
import sys
from typing import Any, Callable, Sequence

import _varnokel_tools_cpp_extension_md as _ext

from . import _engine
from ._chain import COMPRESS_SUFFIXES, merge_with_progress, report, stride, warn_restarts
from ._check import DEFAULT_ATOL, DEFAULT_RTOL
from ._errors import one_line as _message
from ._lock import FolderLockedError
from ._progress import Progress
from ._report import strict_json
from ._signals import Terminated, ending_signals

PROG = "varnokel-md"
# The exit status of a merge refused because another process merges into its folder
# (EX_TEMPFAIL of sysexits.h: try again later).
EXIT_BUSY = 75
_INT_MIN, _INT_MAX = -(2 ** 31), 2 ** 31 - 1

MERGE_EXAMPLE = """\
example:
  varnokel-md merge run1 run2 run3 -o merged --data traj.xyz --mulliken mulliken.dat --nac

  writes merged/varnokel.out, merged/md_table.dat, merged/traj.xyz, merged/mulliken.dat and
  merged/mulliken_nac.dat, each step once (a restart step from the earlier run), then prints
  what it kept of every run.

  varnokel-md merge run1 run2 run3 run4 -o merged --data traj.xyz --mulliken mulliken.dat --nac --update

  later, once run3 has grown and run4 has begun: merges only run3 and run4 onto merged.

  varnokel-md merge run1 run2 -o merged --data traj.xyz --compress zstd --level 3

  writes merged/varnokel.out.zst, merged/md_table.dat.zst and merged/traj.xyz.zst."""

REPORT_EXAMPLE = """\
example:
  varnokel-md report run* --sort --data traj.xyz

  prints, for every run, its complete steps, the steps a merge keeps of it and its missing
  files, then the overlaps and gaps of the chain; --json prints the same as JSON."""

STRIDE_EXAMPLE = """\
example:
  varnokel-md stride merged/traj.xyz traj_every10.xyz 10

  keeps frames 0, 10, 20, ... of the file, counted by position, whatever their steps.

  varnokel-md stride merged/traj.xyz.zst traj_every10.xyz 10 --compress gzip

  reads the zstd trajectory and writes traj_every10.xyz.gz."""

CAMPAIGN_EXAMPLE = """\
example:
  varnokel-md campaign study/T300_* -o merged --data traj.xyz --mulliken mulliken.dat --jobs 4

  merges the run folders run* of every simulation study/T300_a, study/T300_b, ... (ordered by
  their first step) into merged/T300_a, merged/T300_b, ..., four simulations at a time, and
  prints a row for each: its runs, the steps kept and the files written, or its error."""

PLOT_EXAMPLE = """\
example:
  varnokel-md plot merged/md_table.dat -o energies.png

  needs matplotlib (the plot extra: pip install matplotlib, or pip install ".[plot]" in the
  source folder)."""


def _tolerance(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not value >= 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"must be a finite number at least 0, not {text}")
    return value


# The restart check's options (merge, report, campaign): (flags, add_argument keywords).
CHECK_OPTIONS: list[tuple[tuple[str, ...], dict[str, Any]]] = [
    (("--atol",), {"type": _tolerance, "default": DEFAULT_ATOL, "metavar": "A",
                   "help": "restart check: numbers a, b of a repeated step agree when "
                           "abs(a-b) <= A + R*max(abs(a),abs(b)) (default: %(default)s)"}),
    (("--rtol",), {"type": _tolerance, "default": DEFAULT_RTOL, "metavar": "R",
                   "help": "restart check: the relative tolerance R (default: %(default)s)"}),
    (("--no-check",), {"dest": "check", "action": "store_false",
                       "help": "do not compare the steps each restart repeats with the copy kept"}),
    (("--strict",), {"action": "store_true",
                     "help": "exit with status 3 when a restart's repeated steps differ (after the work is done)"}),
]


def _nonzero_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    if value == 0 or not _INT_MIN <= value <= _INT_MAX:
        raise argparse.ArgumentTypeError(f"must be a non-zero 32-bit integer, not {text}")
    return value


def _positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {text}")
    return value


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"--wait takes a number of seconds, not {text!r} (give --wait after "
                                         "the runs, or as --wait=SECONDS)") from None
    if not value >= 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"must be a number of seconds of at least 0, not {text}")
    return value


# --wait [SECONDS] and --no-lock, of merge and campaign alike: (flags, add_argument keywords).
LOCK_OPTIONS: list[tuple[tuple[str, ...], dict[str, Any]]] = [
    (("--wait",), {"nargs": "?", "const": True, "default": False, "type": _seconds, "metavar": "SECONDS",
                   "help": "when another process is merging into the folder, wait for it (at most SECONDS) "
                           "instead of refusing at once"}),
    (("--no-lock",), {"dest": "lock", "action": "store_false",
                      "help": "take no lock on the folder (for a file system that refuses locks, where "
                              "nothing else merges into it)"}),
]

# The options that campaign passes on to merge under their dest: (flags, add_argument keywords).
CAMPAIGN_MERGE_OPTIONS: list[tuple[tuple[str, ...], dict[str, Any]]] = [
    (("--main",), {"default": "varnokel.out", "metavar": "NAME",
                   "help": "name of each run's main output (default: %(default)s)"}),
    (("--data",), {"action": "append", "default": [], "metavar": "NAME",
                   "help": "a per-step data file of each run (a trajectory, say); may be given again"}),
    (("--mulliken",), {"metavar": "NAME", "help": "the Mulliken charge file of each run"}),
    (("--nac",), {"action": "store_true",
                  "help": "also write the Mulliken file as net atomic charges (<stem>_nac<suffix>)"}),
    (("--stride",), {"type": _nonzero_int, "default": 1, "metavar": "N",
                     "help": "keep only steps whose number is a multiple of N (default: 1)"}),
    (("--force",), {"action": "store_true", "help": "overwrite merged files that exist"}),
    (("--update",), {"action": "store_true", "help": "merge only what changed since each simulation's record"}),
    (("--compress",), {"choices": sorted(COMPRESS_SUFFIXES), "metavar": "FORMAT",
                       "help": "write every output compressed as zstd, gzip or xz (.zst, .gz or .xz added)"}),
    (("--level",), {"type": int, "metavar": "N", "help": "compression level (default: the format's own)"}),
    *LOCK_OPTIONS,
]


def version_text() -> str:
    """The version and the compressed formats this build reads and writes."""
    info = _engine.build_info()
    writes = [f"gzip ({info['gzip']})" if f == "gzip" else f for f in info["writes"]]
    return (f"{PROG} {_ext.__version__}\n"
            f"reads: {', '.join(['plain'] + list(info['reads']))}\n"
            f"writes: {', '.join(['plain'] + writes)}")


class _Version(argparse.Action):
    """--version: its lines as they are (argparse's own action would join them)."""

    def __init__(self, option_strings: Sequence[str], dest: str = argparse.SUPPRESS,
                 default: str = argparse.SUPPRESS, help: str | None = None) -> None:
        super().__init__(option_strings, dest=dest, default=default, nargs=0, help=help)

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace, values: object,
                 option_string: str | None = None) -> None:
        print(version_text())
        parser.exit()


def _add_compress(p: argparse.ArgumentParser, what: str) -> None:
    p.add_argument("--compress", choices=sorted(COMPRESS_SUFFIXES), metavar="FORMAT",
                   help=f"write {what} compressed as zstd, gzip or xz, with .zst, .gz or .xz added to the name")
    p.add_argument("--level", type=int, metavar="N",
                   help="compression level (default: the format's own, zstd 3, gzip 6, xz 6)")


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Merge the text output of restarted VARNOKEL molecular-dynamics runs into one "
                    "record, and report what a merge keeps.")
    parser.add_argument("--version", action=_Version,
                        help="show the version and the compressed formats read and written, and exit")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True
    raw = argparse.RawDescriptionHelpFormatter

    def add_runs(p: argparse.ArgumentParser) -> None:
        p.add_argument("runs", nargs="+", metavar="RUN",
                       help="run folders (or file-name suffixes with --suffix), in step order unless --sort")
        p.add_argument("--main", default="varnokel.out", metavar="NAME",
                       help="name of each run's main output (default: %(default)s)")
        p.add_argument("--data", action="append", default=[], metavar="NAME",
                       help="a per-step data file of each run (a trajectory, say); may be given again")
        p.add_argument("--mulliken", metavar="NAME", help="the Mulliken charge file of each run")
        p.add_argument("--suffix", action="store_true",
                       help="a RUN is a file-name suffix: NAME.RUN instead of RUN/NAME")
        p.add_argument("--sort", action="store_true",
                       help="order the runs by the first step of their main output")

    def add_check(p: argparse.ArgumentParser) -> None:
        for flags, keywords in CHECK_OPTIONS:
            p.add_argument(*flags, **keywords)

    p = commands.add_parser("merge", help="merge the runs' files into one folder", epilog=MERGE_EXAMPLE,
                            formatter_class=raw, description="Merge the runs' main output (with the MD "
                            "data table md_table.dat),\nper-step data files and Mulliken file into OUT_DIR.")
    add_runs(p)
    add_check(p)
    p.add_argument("-o", "--out-dir", required=True, metavar="OUT_DIR", help="folder of the merged files")
    p.add_argument("--nac", action="store_true",
                   help="also write the Mulliken file as net atomic charges (<stem>_nac<suffix>)")
    p.add_argument("--stride", type=_nonzero_int, default=1, metavar="N",
                   help="keep only steps whose number is a multiple of N (default: 1)")
    p.add_argument("--force", action="store_true", help="overwrite merged files that exist")
    p.add_argument("--update", action="store_true",
                   help="merge only what changed since the record of an earlier merge in OUT_DIR")
    _add_compress(p, "every output")
    for flags, keywords in LOCK_OPTIONS:
        p.add_argument(*flags, **keywords)
    p.add_argument("-q", "--quiet", action="store_true", help="print errors only")
    p.set_defaults(func=_merge, parser=p)

    p = commands.add_parser("report", help="what a merge of the runs keeps, writing nothing",
                            epilog=REPORT_EXAMPLE, formatter_class=raw,
                            description="Read the runs' main outputs and report what a merge keeps.")
    add_runs(p)
    add_check(p)
    p.add_argument("--json", action="store_true", help="print the report as JSON")
    p.set_defaults(func=_report)

    p = commands.add_parser("stride", help="keep every SIZE-th frame of an XYZ trajectory",
                            epilog=STRIDE_EXAMPLE, formatter_class=raw,
                            description="Copy frames 0, SIZE, 2*SIZE, ... of the XYZ trajectory INPUT to OUTPUT.")
    p.add_argument("input", metavar="INPUT")
    p.add_argument("output", metavar="OUTPUT")
    p.add_argument("size", type=_nonzero_int, metavar="SIZE")
    p.add_argument("--force", action="store_true", help="overwrite OUTPUT if it exists")
    _add_compress(p, "OUTPUT")
    p.set_defaults(func=_stride, parser=p)

    p = commands.add_parser("campaign", help="merge many simulations, each into a folder of its name",
                            epilog=CAMPAIGN_EXAMPLE, formatter_class=raw,
                            description="Merge the runs of every simulation SIM into OUT_ROOT/<name of SIM>/, "
                            "several at once\n(threads of this process, or tasks of a Dask cluster).")
    p.add_argument("simulations", nargs="+", metavar="SIM", help="simulation folders, each holding its run folders")
    p.add_argument("-o", "--out-root", required=True, metavar="OUT_ROOT",
                   help="folder of the simulations' merged folders")
    p.add_argument("--runs", default="run*", metavar="PATTERN",
                   help="shell pattern of a simulation's run folders (default: %(default)s), ordered by "
                        "their first step")
    passed_on = [p.add_argument(*flags, **keywords).dest for flags, keywords in CAMPAIGN_MERGE_OPTIONS]
    passed_on += [p.add_argument(*flags, **keywords).dest for flags, keywords in CHECK_OPTIONS[:3]]
    p.add_argument(*CHECK_OPTIONS[3][0], **CHECK_OPTIONS[3][1])
    p.add_argument("--jobs", type=_positive_int, metavar="N",
                   help="merge N simulations at once in this process (default: the number of cores)")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="merge each simulation as a task on the Dask cluster of this scheduler (needs the "
                        "dask extra); its workers must see the same files")
    p.add_argument("--json", action="store_true", help="print the summary as JSON")
    p.add_argument("-q", "--quiet", action="store_true", help="print errors only")
    p.set_defaults(func=_campaign, parser=p, merge_options=passed_on)

    p = commands.add_parser("plot", help="plot an MD data table (needs the plot extra)", epilog=PLOT_EXAMPLE,
                            formatter_class=raw, description="Plot temperature and energies of an MD data "
                            "table against time, with the restarts marked.")
    p.add_argument("table", metavar="TABLE", help="an MD data table, such as md_table.dat")
    p.add_argument("-o", "--output", metavar="PNG", help="the picture (default: TABLE with .png)")
    p.set_defaults(func=_plot)
    return parser


def _merge(args: argparse.Namespace, progress: Progress) -> int:
    result = merge_with_progress(args.runs, args.out_dir, main=args.main, data=args.data,
                                 mulliken=args.mulliken, nac=args.nac, stride=args.stride,
                                 suffix=args.suffix, force=args.force, sort=args.sort,
                                 progress=None if args.quiet else progress, update=args.update,
                                 compress=args.compress, level=args.level, wait=args.wait, lock=args.lock,
                                 check=args.check, atol=args.atol, rtol=args.rtol)
    args.merged = True  # from here on, an interruption leaves OUT_DIR merged
    if not args.quiet:
        print(result)
    return _strict_status(args, lambda: result.restarts_agree)


def _strict_status(args: argparse.Namespace, agree: Callable[[], bool]) -> int:
    """--strict: 3 when a restart differs, once the work is done (the checks are read only then:
    an update's kept runs have theirs decoded from the record on demand)."""
    return 3 if args.strict and not agree() else 0


def _report(args: argparse.Namespace, progress: Progress) -> int:
    result = report(args.runs, main=args.main, data=args.data, mulliken=args.mulliken,
                    suffix=args.suffix, sort=args.sort, check=args.check, atol=args.atol, rtol=args.rtol)
    warn_restarts(progress, result)
    print(strict_json(result.to_dict()) if args.json else result)
    return _strict_status(args, lambda: result.restarts_agree)


def _stride(args: argparse.Namespace, progress: Progress) -> int:
    stride(args.input, args.output, args.size, force=args.force, compress=args.compress, level=args.level)
    return 0


def _campaign(args: argparse.Namespace, progress: Progress) -> int:
    from ._campaign import client_for, merge_many

    options = {dest: getattr(args, dest) for dest in args.merge_options}
    client = client_for(args.scheduler) if args.scheduler is not None else None
    try:
        result = merge_many(args.simulations, args.out_root, runs=args.runs, jobs=args.jobs, client=client,
                            verbose=not args.quiet, **options)
    finally:
        if client is not None:
            client.close()
    if args.json:
        print(strict_json(result.to_dict()))
    elif args.quiet:
        for s in result.failed:
            print(f"{PROG}: error: {s.name}: {s.error}", file=sys.stderr)
    else:
        print(result)
    if result.failed:
        return EXIT_BUSY if all(s.busy for s in result.failed) else 1
    return _strict_status(args, lambda: all(o.get("check") is None or o["check"]["agrees"]
                                            for s in result.simulations if s.report is not None
                                            for o in s.report["overlaps"]))


def _plot(args: argparse.Namespace, progress: Progress) -> int:
    from .plot import plot_md_table

    done = plot_md_table(args.table, args.output)
    restarts = ", ".join(f"{t:.1f}" for t in done.restarts_fs) or "none"
    print(f"wrote {done.png} ({done.runs} runs, {done.rows} rows, restarts at {restarts} fs)")
    return 0


def signal_name(signum: int) -> str:
    return signal.Signals(signum).name


def _parse_args(parser: argparse.ArgumentParser, argv: Sequence[str] | None) -> argparse.Namespace:
    """parser.parse_args, with the leading run names of merge and report handed to it as one:
    argparse takes each argument in turn, twice (the main parser and the command's), for as long
    as an update of a thousand runs takes to decide what it keeps. The runs are the arguments
    right after the command up to the first that begins with "-", all of which nargs="+" takes;
    the rest (runs after that, "--" included) argparse takes as before."""
    given = list(sys.argv[1:] if argv is None else argv)
    end = 1
    if given and given[0] in ("merge", "report"):
        while end < len(given) and not given[end].startswith("-"):
            end += 1
    if end <= 2:
        return parser.parse_args(given)
    args = parser.parse_args(given[:2] + given[end:])  # exits with status 2 on a usage error
    args.runs = given[1:end] + args.runs[1:]
    return args


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line and returns its exit status (a usage error exits with 2)."""
    parser = _parser()
    args = _parse_args(parser, argv)  # exits with status 2 on a usage error
    if args.command in ("merge", "campaign") and args.nac and args.mulliken is None:
        args.parser.error("--nac needs --mulliken NAME")
    if args.command == "campaign" and args.jobs is not None and args.scheduler is not None:
        args.parser.error("--jobs and --scheduler exclude each other: the cluster's workers set how many run at once")
    if args.command in ("merge", "stride", "campaign") and args.level is not None and args.compress is None:
        args.parser.error("--level needs --compress FORMAT")
    progress = Progress(sys.stderr, PROG)
    func: Callable[[argparse.Namespace, Progress], int] = args.func
    try:
        with ending_signals():
            status = func(args, progress)
            sys.stdout.flush()  # here, so that a closed pipe is an error met inside this try
        return status
    except KeyboardInterrupt as e:
        said = {"merge": f": nothing in {getattr(args, 'out_dir', '')} was changed",
                "campaign": f": each simulation's folder in {getattr(args, 'out_root', '')} is complete or "
                            "as it was",
                "stride": ": the output holds the complete frames written so far"}
        how = f" by {signal_name(e.signum)}" if isinstance(e, Terminated) else ""
        if getattr(args, "merged", False):
            said["merge"] = f" after {args.out_dir} was merged"
        try:
            progress.end_line()
            print(f"{PROG}: interrupted{how}{said.get(args.command, '')}", file=sys.stderr)
        except OSError:
            pass  # a terminal that hung up
        return 128 + e.signum if isinstance(e, Terminated) else 130
    except FolderLockedError as e:
        progress.end_line()
        print(f"{PROG}: error: {_message(e)}", file=sys.stderr)
        return EXIT_BUSY
    except BrokenPipeError:
        # The reader of stdout went away (| head): what is still buffered goes nowhere, so
        # that the flush at exit does not fail again.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except Exception as e:  # noqa: BLE001 (every failure of the work is one line, without a traceback)
        progress.end_line()
        print(f"{PROG}: error: {_message(e)}", file=sys.stderr)
        return 1
