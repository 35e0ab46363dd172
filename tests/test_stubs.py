"""The type stub: installed beside the module, in line with it, and accepted by mypy.

mypy runs for the running interpreter's version, so these tests check 3.8 and 3.12 alike."""

import ast
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

from conftest import rendered_types, write_bytes

pytest.importorskip("mypy")

ROOT = pathlib.Path(__file__).resolve().parent.parent
STUB_NAME = "_varnokel_tools_cpp_extension_md.pyi"
SOURCE_STUB = ROOT / "ext_src" / STUB_NAME
MYPY_INI = ROOT / "mypy.ini"
PY_VERSION = "%d.%d" % sys.version_info[:2]

# Parameter names of each function, in call order; Python does not see them at runtime.
PARAMETERS = {
    "merge_main_output": ["folders", "folders_as_suffix", "input_filename", "verbose", "stride_size",
                          "merged_filename", "write_merged", "merged_data_filename", "write_parsed_data"],
    "merge_datafile": ["folders", "folders_as_suffix", "last_step_nos", "filename", "merged_filename",
                       "stride_size", "verbose"],
    "merge_mullfile": ["folders", "folders_as_suffix", "last_step_nos", "filename", "merged_filename",
                       "stride_size", "convert_to_nac", "verbose"],
    "stride_xyz": ["input", "output", "size"],
}

# The binding's type names in a function's rendered signature, and the stub's annotation for each.
# Paths and path lists take bytes too, and any sequence, as the binding does.
T = rendered_types()
STUB_PARAMETER_TYPE = {
    T["strs"]: "Sequence[_Path]",
    T["ints"]: "Sequence[int]",
    "str": "_Path",
    "bool": "bool",
    T["int"]: "int",
}
STUB_RESULT_TYPE = {T["result"]: "List[int]", "None": "None"}


def run(args, cwd, env=None):
    proc = subprocess.run([sys.executable] + args, cwd=str(cwd), env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return proc.returncode, proc.stdout


def mypy(args, cwd, cache):
    # A cache in tmp_path keeps .mypy_cache out of the checkout.
    return run(["-m", "mypy", "--python-version", PY_VERSION, "--cache-dir", str(cache),
                "--show-error-codes", "--no-error-summary"] + args, cwd)


@pytest.fixture(scope="module")
def installed_stub(md):
    return pathlib.Path(md.__file__).with_name(STUB_NAME)


# Beside the module for editors that look there; as a stub package for mypy, which does not
# look for a single module's stub in site-packages.
@pytest.mark.parametrize("where", ["beside", "package"])
def test_stub_is_installed_as_in_the_source(installed_stub, where):
    if where == "package":
        installed_stub = installed_stub.with_name("_varnokel_tools_cpp_extension_md-stubs") / "__init__.pyi"
    assert installed_stub.is_file()
    assert installed_stub.read_bytes() == SOURCE_STUB.read_bytes()


def stubtest(stub_dir, cwd):
    # An empty configuration: the checkout's mypy.ini would add the source stub to the path.
    config = write_bytes(cwd / "empty.ini", "[mypy]\n")
    env = dict(os.environ, MYPYPATH=str(stub_dir))
    return run(["-m", "mypy.stubtest", "--mypy-config-file", config, "_varnokel_tools_cpp_extension_md"],
               cwd, env)


def test_stubtest_finds_no_difference(installed_stub, tmp_path):
    # The stub beside the module is handed over by MYPYPATH, which comes first in the search.
    # stubtest passes silently over a private module whose stub it cannot find, so a stub
    # with a known fault shows that it did compare.
    good, bad = tmp_path / "good", tmp_path / "bad"
    good.mkdir()
    bad.mkdir()
    shutil.copy(str(installed_stub), str(good / STUB_NAME))
    write_bytes(bad / STUB_NAME, installed_stub.read_text().replace(
        "def stride_xyz(", "def not_in_module() -> None: ...\n\ndef stride_xyz("))

    rc, out = stubtest(good, tmp_path)
    assert (rc, out.strip()) == (0, "Success: no issues found in 1 module")

    rc, out = stubtest(bad, tmp_path)
    assert rc == 1
    assert "_varnokel_tools_cpp_extension_md.not_in_module is not present at runtime" in out


def stub_functions():
    tree = ast.parse(SOURCE_STUB.read_text())
    return {n.name: n for n in tree.body if isinstance(n, ast.FunctionDef)}


def rendered_signature(func):
    """Parameter types and result of a function's signature line in its runtime __doc__."""
    first = func.__doc__.split("\n", 1)[0]
    m = re.match(r"^%s\((.*)\) -> (.+)$" % func.__name__, first)
    assert m, first
    params = [p.split(": ", 1) for p in m.group(1).split(", ")]
    # The binding registers no parameter names: it renders them arg0, arg1, ...
    assert [p[0] for p in params] == ["arg%d" % i for i in range(len(params))]
    return [p[1] for p in params], m.group(2)


@pytest.mark.parametrize("name", sorted(PARAMETERS))
def test_stub_signature_matches_the_runtime_signature(md, name):
    # stubtest cannot see a compiled function's parameters; the rendered signature can.
    source = SOURCE_STUB.read_text()
    node = stub_functions()[name]
    args = node.args

    assert (args.args, args.kwonlyargs, args.vararg, args.kwarg, args.defaults) == ([], [], None, None, [])
    assert [a.arg for a in args.posonlyargs] == PARAMETERS[name]
    runtime_params, runtime_result = rendered_signature(getattr(md, name))
    stub_params = [ast.get_source_segment(source, a.annotation) for a in args.posonlyargs]
    assert stub_params == [STUB_PARAMETER_TYPE[t] for t in runtime_params]
    assert ast.get_source_segment(source, node.returns) == STUB_RESULT_TYPE[runtime_result]
    assert ast.get_docstring(node)


def test_stub_offers_exactly_the_module_functions(md):
    public = sorted(n for n in vars(md) if not n.startswith("_"))
    assert sorted(stub_functions()) == public == sorted(PARAMETERS)


def test_bytes_paths_and_tuples_are_accepted_as_the_stub_says(md, tmp_path):
    frame = "1\n  MD frame  time(fs)= 1.0  Epot(H)= -1.0  T(K)= 300.0  step= %d\n  O 0 0 0\n"
    for run, steps in (("r0", (1, 2)), ("r1", (2, 3))):
        write_bytes(tmp_path / run / "traj.xyz", "".join(frame % s for s in steps))
    merged = tmp_path / "merged.xyz"
    folders = (os.fsencode(str(tmp_path / "r0")), str(tmp_path / "r1"))

    md.merge_datafile(folders, False, (2, 3), b"traj.xyz", os.fsencode(str(merged)), 1, False)
    assert merged.read_text() == "".join(frame % s for s in (1, 2, 3))

    strided = tmp_path / "strided.xyz"
    md.stride_xyz(os.fsencode(str(merged)), os.fsencode(str(strided)), 2)
    assert strided.read_text() == frame % 1 + frame % 3


def test_mypy_accepts_the_stub_file(tmp_path):
    rc, out = mypy(["--config-file", str(MYPY_INI), "--strict", str(SOURCE_STUB)], ROOT, tmp_path / "cache")
    assert (rc, out) == (0, "")


def test_mypy_passes_on_the_examples(tmp_path):
    examples = sorted(str(p) for p in (ROOT / "examples").glob("*.py"))
    if not examples:
        pytest.skip("no examples yet")
    rc, out = mypy(["--config-file", str(MYPY_INI)] + examples, ROOT, tmp_path / "cache")
    assert (rc, out) == (0, "")


USER_SCRIPT = """\
import _varnokel_tools_cpp_extension_md as md
reveal_type(md.merge_main_output(["r1"], False, "varnokel.out", True, 1, "m.out", True, "md.dat", True))
reveal_type(md.__version__)
md.stride_xyz("in.xyz", "out.xyz", size=2)
md.merge_datafile(("r1", b"r2"), False, [10], "traj.xyz", "merged.xyz", 2.0, False)
md.merge_mullfile(["r1"], False, [10], "mulliken.dat", "merged.dat", 1, True)
"""


def test_mypy_finds_the_installed_stub_for_a_user_script(tmp_path):
    # A user's script outside the checkout, with no configuration: the types come from the install.
    script = write_bytes(tmp_path / "user_script.py", USER_SCRIPT)
    empty_config = write_bytes(tmp_path / "empty.ini", "[mypy]\n")
    rc, out = mypy(["--config-file", empty_config, script], tmp_path, tmp_path / "cache")

    errors = re.findall(r"^user_script\.py:(\d+): error: .*\[([\w-]+)\]$", out, re.M)
    assert errors == [("4", "call-arg"), ("5", "arg-type"), ("6", "call-arg")], out
    # mypy 2 leaves out the "builtins." that mypy 1 writes.
    revealed = re.findall(r'^user_script\.py:(\d+): note: Revealed type is "(.*)"$', out, re.M)
    assert [(line, t.replace("builtins.", "")) for line, t in revealed] == [("2", "list[int]"), ("3", "str")], out
    assert rc == 1
