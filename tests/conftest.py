import importlib

import pytest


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
