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
