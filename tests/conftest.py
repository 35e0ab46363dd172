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


def pybind11_list():
    """How the build renders a list type in help texts: pybind11 before 2.12 writes List[...],
    later versions list[...]."""
    from varnokel_md import _engine

    major, minor = (int(x) for x in _engine.build_info()["pybind11"].split(".")[:2])
    return "List" if (major, minor) < (2, 12) else "list"
