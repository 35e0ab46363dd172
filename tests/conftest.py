import importlib
import os
import signal

import pytest


def pytest_configure(config):
    # A run started under nohup ignores SIGHUP, and every child inherits that: the tests of how a
    # merge meets a hang-up need it at its default, as a run from a terminal has it.
    if hasattr(signal, "SIGHUP") and signal.getsignal(signal.SIGHUP) == signal.SIG_IGN:
        signal.signal(signal.SIGHUP, signal.SIG_DFL)


@pytest.fixture(scope="session")
def md():
    """The extension module under test."""
    return importlib.import_module("_varnokel_tools_cpp_extension_md")


@pytest.fixture
def cwd(tmp_path, monkeypatch):
    """Work in tmp_path, so that paths and progress text are short and exact."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


def write_bytes(path, data):
    """Write a fixture file (bytes or str, taken as UTF-8) and return its path as str."""
    if isinstance(data, str):
        data = data.encode()
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return str(path)



def rendered_types():
    """How the build's pybind11 renders the functions' types in help texts and errors: a list
    of str or int parameter, an int parameter, a list of int result. Before 2.12 as List[...];
    from 2.12 as list[...]; from 3 a parameter as what it accepts."""
    from varnokel_md import _engine

    major, minor = (int(x) for x in _engine.build_info()["pybind11"].split(".")[:2])
    if (major, minor) < (2, 12):
        return {"strs": "List[str]", "ints": "List[int]", "int": "int", "result": "List[int]"}
    if major < 3:
        return {"strs": "list[str]", "ints": "list[int]", "int": "int", "result": "list[int]"}
    integer = "typing.SupportsInt | typing.SupportsIndex"
    return {"strs": "collections.abc.Sequence[str]", "ints": "collections.abc.Sequence[%s]" % integer,
            "int": integer, "result": "list[int]"}

# The first bytes of each compressed format, followed by bytes that are none of its data.
_PROBES = {"gzip": b"\x1f\x8b\x08\x00", "bzip2": b"BZh91AY&SY", "xz": b"\xfd7zXZ\x00", "zstd": b"\x28\xb5\x2f\xfd"}
_reads = {}


def build_reads(fmt):
    """Whether the module under test was built with a decoder of fmt ("gzip", "bzip2", "xz",
    "zstd"): data of a format it lacks raises OSError saying that this build reads no such data."""
    if fmt not in _reads:
        import tempfile
        md = importlib.import_module("_varnokel_tools_cpp_extension_md")
        with tempfile.TemporaryDirectory() as d:
            src = os.path.join(d, "probe")
            with open(src, "wb") as f:
                f.write(_PROBES[fmt] + b"\xff" * 64)
            try:
                md.stride_xyz(src, os.path.join(d, "out"), 1)
                _reads[fmt] = True
            except OSError as e:
                _reads[fmt] = "this build reads no " + fmt not in str(e)
    return _reads[fmt]


def needs_format(fmt):
    """Skips a test of fmt data on a build without its decoder."""
    return pytest.mark.skipif(not build_reads(fmt), reason="this build reads no %s" % fmt)
