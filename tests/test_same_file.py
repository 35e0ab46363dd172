"""Two paths of one call that name one file are refused with ValueError before anything is opened,
whether their folder exists or not, and however the second is spelled ("." and ".." parts, doubled
slashes, absolute or relative). Nothing is created by a refused call."""

import os

import pytest

# (folder exists, first spelling, second spelling); both name nodir/x.out under the working folder.
SPELLINGS = [
    pytest.param(True, "nodir/x.out", "nodir/x.out", id="existing folder"),
    pytest.param(True, "nodir/x.out", "nodir/./x.out", id="existing folder, dot"),
    pytest.param(False, "nodir/x.out", "nodir/x.out", id="missing folder"),
    pytest.param(False, "nodir/x.out", "nodir/./x.out", id="missing folder, dot"),
    pytest.param(False, "nodir/x.out", "nodir/../nodir/x.out", id="missing folder, dot-dot"),
    pytest.param(False, "nodir/x.out", "nodir//x.out", id="missing folder, double slash"),
    pytest.param(False, "nodir/x.out", "./nodir/x.out", id="missing folder, leading dot"),
    pytest.param(False, "nodir/x.out", "{cwd}/nodir/x.out", id="missing folder, absolute"),
    pytest.param(False, "nodir/sub/../x.out", "nodir/x.out", id="missing folders, dot-dot in the first"),
]


def tree(root):
    return sorted(os.path.relpath(os.path.join(d, n), root) for d, dirs, files in os.walk(root) for n in dirs + files)


def spelled(text, cwd):
    return text.format(cwd=str(cwd))


@pytest.mark.parametrize("exists, first, second", SPELLINGS)
def test_merge_main_output_two_outputs_of_one_name(md, cwd, exists, first, second):
    if exists:
        (cwd / "nodir").mkdir()
    second = spelled(second, cwd)
    before = tree(cwd)
    with pytest.raises(ValueError) as exc:
        md.merge_main_output(["run"], False, "main.out", False, 1, first, True, second, True)
    assert str(exc.value) == "merged_data_filename '%s' names the same file as merged_filename '%s'" % (second, first)
    assert tree(cwd) == before


# The input of run folder "nodir" is nodir/x.out; the output names it as the second spelling does.
def call_main_merged(md, out):
    md.merge_main_output(["nodir"], False, "x.out", False, 1, out, True, "table.dat", False)


def call_main_table(md, out):
    md.merge_main_output(["nodir"], False, "x.out", False, 1, "merged.out", False, out, True)


def call_datafile(md, out):
    md.merge_datafile(["nodir"], False, [0], "x.out", out, 1, False)


def call_mullfile(md, out):
    md.merge_mullfile(["nodir"], False, [0], "x.out", out, 1, False, False)


def call_mullfile_nac(md, out):
    md.merge_mullfile(["nodir"], False, [0], "x.out", out, 1, True, False)


def call_stride(md, out):
    md.stride_xyz("nodir/x.out", out, 1)


@pytest.mark.parametrize("call, label", [
    pytest.param(call_main_merged, "merged_filename", id="merge_main_output merged"),
    pytest.param(call_main_table, "merged_data_filename", id="merge_main_output table"),
    pytest.param(call_datafile, "merged_filename", id="merge_datafile"),
    pytest.param(call_mullfile, "merged_filename", id="merge_mullfile"),
    pytest.param(call_mullfile_nac, "merged_filename", id="merge_mullfile net charges"),
    pytest.param(call_stride, "output", id="stride_xyz"),
])
@pytest.mark.parametrize("exists, second", [
    pytest.param(p.values[0], p.values[2], id=p.id) for p in SPELLINGS if p.values[1] == "nodir/x.out"])
def test_output_that_names_the_input(md, cwd, call, label, exists, second):
    if exists:
        (cwd / "nodir").mkdir()
        (cwd / "nodir" / "x.out").write_bytes(b"kept as it is\n")
    out = spelled(second, cwd)
    before = tree(cwd)
    with pytest.raises(ValueError) as exc:
        call(md, out)
    assert str(exc.value) == "%s '%s' is the input 'nodir/x.out'" % (label, out)
    assert tree(cwd) == before
    if exists:
        assert (cwd / "nodir" / "x.out").read_bytes() == b"kept as it is\n"


@pytest.mark.parametrize("first, second", [
    pytest.param("nodir/x.out", "nodir/y.out", id="other name"),
    pytest.param("nodir/x.out", "other/x.out", id="other missing folder"),
    pytest.param("nodir/x.out", "nodir/sub/../../x.out", id="dot-dot leaves the folder"),
])
def test_different_outputs_in_missing_folders_are_not_refused(md, cwd, first, second):
    # Not the same file: the call goes on to open its outputs and fails there.
    with pytest.raises(FileNotFoundError):
        md.merge_main_output(["run"], False, "main.out", False, 1, first, True, second, True)
