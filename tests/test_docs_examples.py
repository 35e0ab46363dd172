"""The examples of the documentation run, and print what the pages say they print.

Every Markdown page under docs/ and the README is read for fenced blocks:

- ```console: each `$ command` (a line ending in a backslash continues it) runs in bash; the
  lines after it, up to the next `$`, are what it prints: its stderr (warnings and errors, the
  plain progress lines left out), then its stdout. `...` stands for any text, as in doctest. A
  command must exit 0 unless what it prints says `error:`, and then must not.
- ```pycon: a doctest session (`>>>`), output checked as doctest checks it (with ELLIPSIS).
- ```python: runs; when a ```text block follows it directly, that is what it prints.
- a block right after a line `% file: NAME` (or `<!-- file: NAME -->`) is written to NAME and
  not run; one after `% not run: why` (or `<!-- not run: why -->`) is left alone.

Other blocks (bash, text, json, ...) are shown, not run. Each page runs in a folder of its own
that holds a copy of examples/runs under the same relative path, its blocks in page order, so a
later block sees the files an earlier one made; commands find `varnokel-md` and `python` of the
interpreter that runs the tests."""
from __future__ import annotations

import contextlib
import doctest
import io
import os
import re
import shutil
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
RUN_KINDS = ("console", "pycon", "python")
_FENCE = re.compile(r"^( *)(`{3,}|~{3,})\s*([^\s`]*)")
_MARK = re.compile(r"^(?:%\s*|<!--\s*)(file|not run):\s*(.*?)\s*(?:-->)?\s*$")
# What a merge or a study prints on stderr when it is not a terminal, in the order its threads
# get there: left out of what a console block shows.
_PROGRESS = re.compile(r"^(\w+ .+: run \d+ of \d+ \(.*\)|(merged|failed) \S+ \(\d+ of \d+\))$")


@dataclass
class Block:
    kind: str
    text: str
    line: int  # of the opening fence, 1-based
    mark: tuple[str, str] | None  # ("file", NAME) or ("not run", why)
    output: Block | None = None  # the ```text block right after a python block


def blocks_of(text: str) -> list[Block]:
    """The fenced blocks at any indentation, with the mark line before each."""
    lines = text.split("\n")
    found: list[Block] = []
    last_end = -2  # line index of the previous block's closing fence
    i = 0
    while i < len(lines):
        m = _FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        indent, fence, info = len(m.group(1)), m.group(2), m.group(3)
        start = i
        body: list[str] = []
        i += 1
        while i < len(lines) and not re.match(r"^ *" + re.escape(fence[0]) + "{%d,}\\s*$" % len(fence), lines[i]):
            body.append(lines[i][indent:] if lines[i][:indent].strip() == "" else lines[i])
            i += 1
        prev = start - 1
        while prev >= 0 and not lines[prev].strip():
            prev -= 1
        mark = _MARK.match(lines[prev].strip()) if prev >= 0 else None
        block = Block(info, "\n".join(body) + "\n", start + 1, (mark.group(1), mark.group(2)) if mark else None)
        if (info == "text" and found and found[-1].kind == "python" and mark is None
                and all(not s.strip() for s in lines[last_end + 1:start])):
            found[-1].output = block
        else:
            found.append(block)
        last_end = i
        i += 1
    return found


def pages() -> list[Path]:
    docs = sorted(p for p in (ROOT / "docs").rglob("*.md") if "_build" not in p.parts)
    return [ROOT / "README.md"] + docs


def runnable(path: Path) -> bool:
    return any(b.kind in RUN_KINDS or (b.mark and b.mark[0] == "file") for b in blocks_of(path.read_text()))


def commands_of(text: str) -> list[tuple[str, str]]:
    """The `$ command` lines of a console block with what each prints."""
    out: list[tuple[str, list[str]]] = []
    lines = text.rstrip("\n").split("\n")
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("$ "):
            cmd = line[2:]
            while cmd.endswith("\\") and i + 1 < len(lines):
                i += 1
                cmd = cmd + "\n" + lines[i]
            out.append((cmd, []))
        elif out:
            out[-1][1].append(line)
        else:
            raise AssertionError(f"console block starts with {line!r}, not a `$ ` command")
        i += 1
    return [(cmd, "\n".join(want) + "\n" if want else "") for cmd, want in out]


def _environment() -> dict[str, str]:
    env = dict(os.environ)
    env["PATH"] = os.path.dirname(sys.executable) + os.pathsep + env.get("PATH", "")
    env.pop("COLUMNS", None)
    return env


def _check(want: str, got: str, where: str) -> None:
    checker = doctest.OutputChecker()
    if not checker.check_output(want, got, doctest.ELLIPSIS):
        example = doctest.Example("", want)
        raise AssertionError(f"{where}:\n" + checker.output_difference(example, got, doctest.ELLIPSIS))


def _run_console(block: Block, page: str, cwd: Path) -> None:
    env = _environment()
    for cmd, want in commands_of(block.text):
        done = subprocess.run(["bash", "-c", cmd], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=300)
        said = [s for s in done.stderr.splitlines() if not _PROGRESS.match(s)]
        got = "".join(s + "\n" for s in said) + done.stdout
        where = f"{page}:{block.line}: $ {cmd}"
        _check(want, got, where)
        fails = re.search(r"\berror: ", want) is not None
        assert (done.returncode != 0) == fails, f"{where}: exit status {done.returncode}\n{got}"


def _run_pycon(block: Block, page: str, globs: dict[str, object]) -> None:
    examples = doctest.DocTestParser().get_examples(block.text)
    test = doctest.DocTest(examples, globs, page, page, block.line, block.text)
    report = io.StringIO()
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    runner.run(test, out=report.write, clear_globs=False)
    globs.update(test.globs)  # DocTest works on a copy: later blocks see its names
    assert runner.failures == 0, f"{page}:{block.line}:\n{report.getvalue()}"


def _run_python(block: Block, page: str, globs: dict[str, object]) -> None:
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        exec(compile(block.text, f"{page}:{block.line}", "exec"), globs)
    if block.output is not None:
        _check(block.output.text, printed.getvalue(), f"{page}:{block.line}")


@pytest.mark.parametrize("path", [p for p in pages() if runnable(p)], ids=lambda p: str(p.relative_to(ROOT)))
def test_page_examples(path: Path, tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    # The pages are written for an install with the test extra (plot, read_md_table, Dask).
    for module in ("numpy", "matplotlib", "distributed"):
        pytest.importorskip(module, reason=f"the documentation's examples use {module} (the test extra)")
    shutil.copytree(ROOT / "examples" / "runs", tmp_path / "examples" / "runs")
    monkeypatch.chdir(tmp_path)
    page = str(path.relative_to(ROOT))
    globs: dict[str, object] = {"__name__": "__main__"}
    ran = 0
    for block in blocks_of(path.read_text()):
        if block.mark and block.mark[0] == "file":
            target = tmp_path / block.mark[1]
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text(block.text)
            continue
        if block.mark and block.mark[0] == "not run":
            continue
        if block.kind == "console":
            _run_console(block, page, tmp_path)
        elif block.kind == "pycon":
            _run_pycon(block, page, globs)
        elif block.kind == "python":
            _run_python(block, page, globs)
        else:
            continue
        ran += 1
    assert ran or any(b.mark for b in blocks_of(path.read_text()))


@pytest.mark.parametrize("text, kinds", [
    ("```console\n$ echo a\na\n```\n```text\nx\n```\n", [("console", None)]),
    ("```python\nprint(1)\n```\n\n```text\n1\n```\n", [("python", "1\n")]),
    ("% not run: a cluster\n\n```python\nx\n```\n", [("python", None)]),
    ("  ```pycon\n  >>> 1\n  1\n  ```\n", [("pycon", None)]),
])
def test_blocks_of(text: str, kinds: list[tuple[str, str | None]]) -> None:
    got = [(b.kind, b.output.text if b.output else None) for b in blocks_of(text) if b.kind != "text"]
    assert got == kinds


def test_a_wrong_output_fails(tmp_path: Path) -> None:
    block = blocks_of("```console\n$ echo one\ntwo\n```\n")[0]
    with pytest.raises(AssertionError, match="Expected:"):
        _run_console(block, "page.md", tmp_path)
    failing = blocks_of("```console\n$ false\n```\n")[0]
    with pytest.raises(AssertionError, match="exit status 1"):
        _run_console(failing, "page.md", tmp_path)


def test_api_page_names_every_export() -> None:
    """The API reference documents each name of varnokel_md.__all__ once: in its section, or
    through the automodule at the end, which takes every name not excluded that the module's
    dir() lists (autodoc finds a module's members through dir(): a name that only the module's
    __getattr__ gives is dropped without a word); the constants it writes out by hand have the
    values the package has."""
    import varnokel_md

    exports = set(varnokel_md.__all__)
    text = (ROOT / "docs" / "api.md").read_text()
    documented = re.findall(r"^\.\. (?:autofunction|autoclass|autoexception|py:data):: ([^\s(]+)", text, re.M)
    placed = {d[len("varnokel_md."):] if d.startswith("varnokel_md.") else d for d in documented}
    # beside the exports: the plot module, and the parts of a Report's restart check
    parts = {"_check.RestartCheck", "_check.FileCheck", "_check.Largest", "_check.Difference"}
    assert placed - exports <= {"plot.plot_md_table", "plot.Plotted"} | parts
    rest = re.search(r"^\.\. automodule:: varnokel_md\n   :members:\n   :exclude-members: (.*)$", text, re.M)
    assert rest is not None, "the automodule that takes the names not placed is missing"
    assert set(rest.group(1).split(", ")) == placed & exports  # each name once
    assert exports <= set(dir(varnokel_md)), "names the automodule would not see"
    taken = (exports & set(dir(varnokel_md))) - placed
    assert exports - placed - taken == set()
    for name, value in re.findall(r"^\.\. py:data:: (\S+)\n(?:   :.*\n)*?   :value: (.*)$", text, re.M):
        assert repr(getattr(varnokel_md, name)) == value


def test_built_api_reference_has_every_export(tmp_path: Path) -> None:
    """Built with Sphinx (the docs extra), the API page's inventory holds every name of
    varnokel_md.__all__ under the package's name."""
    for module in ("sphinx", "myst_parser", "furo", "sphinxarg"):
        pytest.importorskip(module, reason=f"building the API page needs {module} (the docs extra)")
    import varnokel_md
    from sphinx.util.inventory import InventoryFile

    src = tmp_path / "src"
    src.mkdir()
    for name in ("conf.py", "api.md"):
        shutil.copy(ROOT / "docs" / name, src / name)
    # the API page alone: its links to the other pages do not resolve, and need not here
    done = subprocess.run([sys.executable, "-m", "sphinx", "-b", "html", "-q", "-D", "root_doc=api",
                           str(src), str(tmp_path / "out")], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    with open(tmp_path / "out" / "objects.inv", "rb") as f:
        inventory = InventoryFile.load(f, "", lambda base, uri: uri)
    python = {name for kind, entries in inventory.items() if kind.startswith("py:") for name in entries}
    assert {n for n in varnokel_md.__all__ if "varnokel_md." + n not in python} == set()
