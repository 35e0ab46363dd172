"""The module object, its help texts, the argument conversions of its functions and the
translation of errors, observed through real calls on small files."""
import json
import locale
import os
import shutil
import subprocess
import sys

import pytest

from conftest import rendered_types, write_bytes

MODULE = "_varnokel_tools_cpp_extension_md"
NAME = "varnokel.out"
START = "  *** Start molecular dynamics ***"

T = rendered_types()
FUNCTIONS = [
    ("merge_main_output",
     "merge_main_output(arg0: {strs}, arg1: bool, arg2: str, arg3: bool, arg4: {int}, arg5: str, "
     "arg6: bool, arg7: str, arg8: bool) -> {result}".format(**T),
     "\n        Merge the main output (varnokel.out) of VARNOKEL code.\n\n    "),
    ("merge_datafile",
     "merge_datafile(arg0: {strs}, arg1: bool, arg2: {ints}, arg3: str, arg4: str, arg5: {int}, "
     "arg6: bool) -> None".format(**T),
     "\n        Merge a specific data file (e.g., trajectory file) of VARNOKEL.\n\n        \n    "),
    ("merge_mullfile",
     "merge_mullfile(arg0: {strs}, arg1: bool, arg2: {ints}, arg3: str, arg4: str, arg5: {int}, "
     "arg6: bool, arg7: bool) -> None".format(**T),
     "\n        Merge a specific mulliken file of VARNOKEL.\n\n        \n    "),
    ("stride_xyz",
     "stride_xyz(arg0: str, arg1: str, arg2: {int}) -> None".format(**T),
     "\n        Stride trajectory file of VARNOKEL.\n\n        \n    "),
]


# ---------------------------------------------------------------------------------------------
# The module object
# ---------------------------------------------------------------------------------------------

def test_module_attributes(md):
    assert md.__name__ == MODULE
    assert md.__doc__ == "\n        \n    " and len(md.__doc__) == 14
    assert md.__version__ == "0.1.2"
    keys = list(vars(md))
    own = ["__doc__", "merge_main_output", "merge_datafile", "merge_mullfile", "stride_xyz", "__version__"]
    positions = [keys.index(k) for k in own]
    assert positions == sorted(positions)
    assert [k for k in keys if not k.startswith("__")] == own[1:5]


@pytest.mark.parametrize("name, signature, docstring", FUNCTIONS)
def test_function_help(md, name, signature, docstring):
    f = getattr(md, name)
    assert callable(f)
    assert f.__name__ == name
    assert f.__module__ == MODULE
    assert f.__doc__ == signature + "\n\n" + docstring + "\n"


def test_only_the_init_function_is_exported(md):
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    out = subprocess.run([nm, "-D", "--defined-only", md.__file__], stdout=subprocess.PIPE,
                         text=True, check=True).stdout
    assert [line.split()[-1] for line in out.splitlines() if line.strip()] == ["PyInit_" + MODULE]


def _other_interpreter():
    for version in ("3.9", "3.12", "3.10"):
        try:
            prefix = subprocess.run(["pyenv", "prefix", version], stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, text=True).stdout.strip()
        except OSError:
            return None
        exe = os.path.join(prefix, "bin", "python" + version)
        if prefix and os.access(exe, os.X_OK):
            return exe
    return None


LOAD_BY_PATH = """
import importlib.machinery, importlib.util, json, sys
loader = importlib.machinery.ExtensionFileLoader(sys.argv[1], sys.argv[2])
spec = importlib.util.spec_from_file_location(sys.argv[1], sys.argv[2], loader=loader)
try:
    importlib.util.module_from_spec(spec)
except ImportError as e:
    sys.stdout.write(json.dumps(["ImportError", str(e), sys.version]))
else:
    sys.stdout.write(json.dumps(["loaded", "", sys.version]))
"""


@pytest.mark.skipif(sys.version_info[:2] != (3, 8), reason="the module under test is built for another version")
def test_import_into_another_interpreter_version(md):
    exe = _other_interpreter()
    if exe is None:
        pytest.skip("no other CPython found through pyenv")
    out = subprocess.run([exe, "-c", LOAD_BY_PATH, MODULE, md.__file__], stdout=subprocess.PIPE,
                         text=True, check=True).stdout
    kind, message, version = json.loads(out)
    assert kind == "ImportError"
    assert not version.startswith("3.8")
    assert message == ("Python version mismatch: module was compiled for Python 3.8, but the interpreter "
                       "version is incompatible: %s." % version)


# ---------------------------------------------------------------------------------------------
# Small real inputs
# ---------------------------------------------------------------------------------------------

def step_text(no, temperature="300.0000"):
    return (" *** AT T=%10.4f fs, MD STEP NO. = %6d ***\n   --------\n   Temperature = %s K\n"
            "   Kinetic Energy = 0.010000000000 H\n   Total MD Energy = -1.000000000000 H\n"
            % (no * 0.5, no, temperature))


MAIN = "  VARNOKEL\n" + START + "\n  ***  Number of subsystems =   2\n" + "".join(step_text(n) for n in range(4))
FRAME = "2\n step %d\nH 0.0 0.0 0.0\nH 0.0 0.0 0.74\n"
XYZ = "".join(FRAME % i for i in range(4))


def written_steps(path):
    with open(path, "rb") as f:
        return [int(line.split()[9]) for line in f if line.startswith(b" *** AT T=")]


def written_frames(path):
    with open(path, "rb") as f:
        return [int(line.split()[1]) for line in f if line.startswith(b" step")]


class Files:
    def __init__(self, tmp_path):
        self.tmp = tmp_path
        self.run = write_bytes(tmp_path / "run0" / NAME, MAIN)[:-len(NAME) - 1]
        self.merged = str(tmp_path / "merged.out")
        self.table = str(tmp_path / "md_data.txt")
        self.xyz = write_bytes(tmp_path / "traj.xyz", XYZ)
        self.xyz_out = str(tmp_path / "strided.xyz")

    def main_args(self, **change):
        args = [[self.run], False, NAME, False, 1, self.merged, True, self.table, True]
        for position, value in change.items():
            args[int(position[1:])] = value
        return args


@pytest.fixture
def files(tmp_path):
    return Files(tmp_path)


class Index:
    """An integer through the number protocol only."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def _bytes_folder(f):
    folder = os.path.join(os.fsencode(str(f.tmp)), b"run\xff")
    os.mkdir(folder)
    with open(os.path.join(folder, NAME.encode()), "wb") as out:
        out.write(MAIN.encode())
    return [folder]


def _bytes_name(f):
    with open(os.path.join(os.fsencode(f.run), b"main\xfe.out"), "wb") as out:
        out.write(MAIN.encode())
    return b"main\xfe.out"


# Accepted conversions: (argument position, value maker, steps in the merged file)
ACCEPTED = [
    pytest.param("a0", lambda f: (f.run,), [0, 1, 2, 3], id="tuple as folders"),
    pytest.param("a0", lambda f: [os.fsencode(f.run)], [0, 1, 2, 3], id="bytes item"),
    pytest.param("a0", _bytes_folder, [0, 1, 2, 3], id="non-UTF-8 folder as bytes"),
    pytest.param("a2", _bytes_name, [0, 1, 2, 3], id="non-UTF-8 file name as bytes"),
    pytest.param("a2", lambda f: NAME.encode(), [0, 1, 2, 3], id="bytes as str"),
    pytest.param("a4", lambda f: True, [0, 1, 2, 3], id="True as 1"),
    pytest.param("a4", lambda f: 2, [0, 2], id="stride 2"),
    pytest.param("a4", lambda f: Index(3), [0, 3], id="index protocol"),
    pytest.param("a4", lambda f: -2147483648, [0], id="INT_MIN"),
    pytest.param("a4", lambda f: 2147483647, [0], id="INT_MAX"),
    pytest.param("a1", lambda f: None, [0, 1, 2, 3], id="None as false"),
    pytest.param("a1", lambda f: 0.0, [0, 1, 2, 3], id="float 0.0 as false"),
]


@pytest.mark.parametrize("position, make, steps", ACCEPTED)
def test_merge_main_output_accepts(md, files, position, make, steps):
    result = md.merge_main_output(*files.main_args(**{position: make(files)}))
    assert result == [3] and type(result) is list and type(result[0]) is int
    assert written_steps(files.merged) == steps


def test_non_utf8_output_name_as_bytes(md, files):
    merged = os.path.join(os.fsencode(str(files.tmp)), b"merged\xff.out")
    md.merge_main_output(*files.main_args(a5=merged))
    assert written_steps(merged) == [0, 1, 2, 3]


@pytest.mark.parametrize("value, verbose", [(False, False), (0, False), (None, False), (1, True), (7, True),
                                             (True, True), (0.5, True)])
def test_bool_argument(md, files, capsys, value, verbose):
    md.merge_main_output(*files.main_args(a3=value, a6=value))
    err = capsys.readouterr().err
    assert err == ("  Loading %s/%s: 0, 3\n" % (files.run, NAME) if verbose else "")
    assert os.path.exists(files.merged) is verbose


REFUSED = [
    pytest.param("a0", lambda f: f.run, id="str as folders"),
    pytest.param("a0", lambda f: os.fsencode(f.run), id="bytes as folders"),
    pytest.param("a0", lambda f: 5, id="int as folders"),
    pytest.param("a0", lambda f: [f.run, 5], id="int item"),
    pytest.param("a0", lambda f: [None], id="None item"),
    pytest.param("a0", lambda f: ["run\udcff"], id="str item not encodable"),
    pytest.param("a1", lambda f: "yes", id="str as bool"),
    pytest.param("a1", lambda f: [], id="list as bool"),
    pytest.param("a2", lambda f: 5, id="int as str"),
    pytest.param("a2", lambda f: None, id="None as str"),
    pytest.param("a2", lambda f: [NAME], id="list as str"),
    pytest.param("a4", lambda f: 2.0, id="integral float"),
    pytest.param("a4", lambda f: 1.5, id="float"),
    pytest.param("a4", lambda f: 2147483648, id="above INT_MAX"),
    pytest.param("a4", lambda f: -2147483649, id="below INT_MIN"),
    pytest.param("a4", lambda f: "1", id="str as int"),
    pytest.param("a4", lambda f: None, id="None as int"),
    pytest.param("a8", lambda f: "no", id="str as the last bool"),
]


@pytest.mark.parametrize("position, make", REFUSED)
def test_merge_main_output_refuses(md, files, capsys, position, make):
    with pytest.raises(TypeError) as exc:
        md.merge_main_output(*files.main_args(a3=True, **{position: make(files)}))
    assert str(exc.value).startswith("merge_main_output(): incompatible function arguments.")
    assert "(arg0: %s, arg1: bool" % T["strs"] in str(exc.value) and "Invoked with: " in str(exc.value)
    # The function was not entered.
    assert not os.path.exists(files.merged) and not os.path.exists(files.table)
    assert capsys.readouterr().err == ""


@pytest.mark.parametrize("size, frames", [(1, [0, 1, 2, 3]), (True, [0, 1, 2, 3]), (2, [0, 2]), (-2, [0, 2]),
                                          (Index(3), [0, 3])])
def test_stride_xyz_accepts(md, files, size, frames):
    md.stride_xyz(os.fsencode(files.xyz), files.xyz_out, size)
    assert written_frames(files.xyz_out) == frames


@pytest.mark.parametrize("args", [
    pytest.param(lambda f: (f.xyz, f.xyz_out, 2.0), id="integral float as size"),
    pytest.param(lambda f: (f.xyz, f.xyz_out, 2147483648), id="size above INT_MAX"),
    pytest.param(lambda f: (f.xyz, f.xyz_out, "2"), id="str as size"),
    pytest.param(lambda f: ([f.xyz], f.xyz_out, 1), id="list as str"),
    pytest.param(lambda f: (f.xyz, f.xyz_out), id="too few"),
    pytest.param(lambda f: (f.xyz, f.xyz_out, 1, 1), id="too many"),
])
def test_stride_xyz_refuses(md, files, args):
    with pytest.raises(TypeError) as exc:
        md.stride_xyz(*args(files))
    assert str(exc.value).startswith("stride_xyz(): incompatible function arguments.")
    assert "1. (arg0: str, arg1: str, arg2: %s) -> None" % T["int"] in str(exc.value)
    assert not os.path.exists(files.xyz_out)


@pytest.mark.parametrize("call", [
    pytest.param(lambda md, f: md.stride_xyz(input=f.xyz, output=f.xyz_out, size=1), id="stride_xyz, all keywords"),
    pytest.param(lambda md, f: md.stride_xyz(f.xyz, f.xyz_out, size=1), id="stride_xyz, one keyword"),
    pytest.param(lambda md, f: md.stride_xyz(f.xyz, f.xyz_out, arg2=1), id="stride_xyz, rendered name"),
    pytest.param(lambda md, f: md.merge_main_output(*f.main_args()[:8], write_parsed_data=True),
                 id="merge_main_output, keyword"),
    pytest.param(lambda md, f: md.merge_main_output(*f.main_args()[:8]), id="merge_main_output, too few"),
    pytest.param(lambda md, f: md.merge_main_output(*f.main_args() + [True]), id="merge_main_output, too many"),
    pytest.param(lambda md, f: md.merge_main_output(), id="merge_main_output, none"),
])
def test_call_shape_refused(md, files, call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(md, files)
    assert not os.path.exists(files.merged) and not os.path.exists(files.xyz_out)


# ---------------------------------------------------------------------------------------------
# Errors from inside a call
# ---------------------------------------------------------------------------------------------

def _with_step_line(line):
    return MAIN + line + "\n   --------\n   Temperature = 300.0 K\n   Kinetic Energy = 0.01 H\n" \
        "   Total MD Energy = -1.0 H\n"


@pytest.mark.parametrize("text, error, message", [
    pytest.param(_with_step_line(" *** AT T=  9.0 fs, MD STEP NO. = nine ***"), ValueError, "stoi",
                 id="step number not a number"),
    pytest.param(_with_step_line(" *** AT T=  9.0 fs, MD STEP NO. = 2147483648 ***"), IndexError, "stoi",
                 id="step number above 32 bits"),
    pytest.param(_with_step_line(" *** AT T=  9.0 fs, MD STEP NO. = -2147483649 ***"), IndexError, "stoi",
                 id="step number below 32 bits"),
    pytest.param(MAIN + "  ***  Number of subsystems =   x\n", ValueError, "stoi", id="subsystems not a number"),
    pytest.param(_with_step_line(" *** AT T=  fs, MD STEP NO. = = 9 ***"), ValueError, "stod",
                 id="time not a number"),
    pytest.param(MAIN + step_text(9, "1e999"), IndexError, "stod", id="temperature overflows"),
    pytest.param(MAIN + "    Final total energy = - H after 9 iterations\n", ValueError, "stod",
                 id="potential energy not a number"),
])
def test_number_errors(md, files, text, error, message):
    write_bytes(files.tmp / "run0" / NAME, text)
    with pytest.raises(error) as exc:
        md.merge_main_output(*files.main_args())
    assert type(exc.value) is error and str(exc.value) == message


def test_order_error_is_runtime_error(md, files):
    second = write_bytes(files.tmp / "run1" / NAME, START + "\n" + step_text(2))[:-len(NAME) - 1]
    with pytest.raises(RuntimeError) as exc:
        md.merge_main_output(*files.main_args(a0=[files.run, second]))
    assert type(exc.value) is RuntimeError and str(exc.value) == "The order of folder to merge is wrong."


def _comma_locale():
    for name in ("de_DE.UTF-8", "de_DE.utf8", "de_DE"):
        try:
            locale.setlocale(locale.LC_ALL, name)
        except locale.Error:
            continue
        if locale.localeconv()["decimal_point"] == ",":
            return name
    return None


def test_numbers_ignore_the_process_locale(md, files):
    saved = locale.setlocale(locale.LC_ALL)
    try:
        if _comma_locale() is None:
            pytest.skip("no locale with a decimal comma")
        write_bytes(files.tmp / "run0" / NAME, MAIN + step_text(4, "301.5"))
        md.merge_main_output(*files.main_args())
    finally:
        locale.setlocale(locale.LC_ALL, saved)
    with open(files.table) as f:
        last = f.read().splitlines()[-1]
    assert last == "  %10.4f %7d %8d %14.4f %20.12f %20.12f %20.12f" % (2.0, 4, 2, 301.5, 0.0, 0.01, -1.0)
    assert "301.5000" in last and "," not in last
