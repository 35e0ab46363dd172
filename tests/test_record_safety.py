"""An update in a folder that others can write to: what OUT_DIR holds (the record, the journal
of an update, files under the names of outputs and staging folders) never makes `merge` write,
cut, touch or read a file outside OUT_DIR. Each case plants what another member of a shared
folder could plant, and checks that the file outside keeps its bytes and time, that nothing of
it reaches OUT_DIR, and that the command refuses with one line or does its work in OUT_DIR."""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import threading

import pytest
from mdruns import SETTLED, is_record, write_run

import varnokel_md
from varnokel_md import _engine, _record

RECORD = "varnokel_md_record.json"
JOURNAL_DIR = ".varnokel-md-update"
OPTIONS = {"data": "traj.xyz", "mulliken": "mulliken.dat", "nac": True}
ARGS = ["merge", "r1", "r2", "r3", "-o", "out", "--data", "traj.xyz", "--mulliken", "mulliken.dat", "--nac", "-q"]
SECRET = b"the owner's own file, which no merge may change or copy\n"
SECRET_MTIME = 1_600_000_000_123_456_789
OTHER_UID = 4242


def command():
    script = pathlib.Path(sys.executable).with_name("varnokel-md")
    return [str(script)] if script.exists() else [sys.executable, "-m", "varnokel_md"]


def run_cli(cwd, extra=()):
    return subprocess.run(command() + ARGS + list(extra), cwd=str(cwd), capture_output=True, timeout=60)


def snapshot(folder):
    """Every entry under folder, links not followed: (kind, bytes or link target, mtime)."""
    out = {}
    for root, dirs, files in os.walk(str(folder)):
        for name in dirs + files:
            path = os.path.join(root, name)
            st = os.lstat(path)
            if os.path.islink(path):
                out[os.path.relpath(path, str(folder))] = ("link", os.readlink(path), None)
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    out[os.path.relpath(path, str(folder))] = ("file", f.read(), st.st_mtime_ns)
    return out


@pytest.fixture
def shared(cwd):
    """r1 and r2 merged into out, r2 run on since and r3 begun, so that an update keeps r1's
    part and cuts the rest; `home/secret` is the owner's file outside out."""
    write_run(cwd / "r1", range(0, 21), every=2)
    write_run(cwd / "r2", range(20, 31), every=2)
    varnokel_md.merge(["r1", "r2"], "out", **OPTIONS)
    write_run(cwd / "r2", range(20, 41), every=2)
    write_run(cwd / "r3", range(40, 61), every=2)
    (cwd / "home").mkdir()
    secret = cwd / "home" / "secret"
    secret.write_bytes(SECRET)
    os.utime(str(secret), ns=(SECRET_MTIME, SECRET_MTIME))
    return secret


def assert_outside_untouched(cwd, secret, home=None):
    """The secret keeps its bytes and time, everything else outside out is as it was (`home`,
    a snapshot), and no file of out holds the secret's bytes but the secret itself (a hard link
    planted there)."""
    assert secret.read_bytes() == SECRET
    assert secret.stat().st_mtime_ns == SECRET_MTIME
    if home is not None:
        assert snapshot(cwd / "home") == home
    st = secret.stat()
    for path, (kind, data, _) in snapshot(cwd / "out").items():
        here = os.lstat(os.path.join(str(cwd / "out"), path))
        if kind == "file" and (here.st_dev, here.st_ino) != (st.st_dev, st.st_ino):
            assert SECRET.strip() not in data, "the secret's bytes reached out/" + path


def refused_in_one_line(proc, *fragments):
    err = proc.stderr.decode()
    assert proc.returncode == 1, err
    assert len(err.splitlines()) == 1, err
    assert err.startswith("varnokel-md: error: ")
    for fragment in fragments:
        assert fragment in err, err
    return err


def reference(cwd):
    """The outputs of a full merge of the runs."""
    shutil.rmtree(str(cwd / "reference"), ignore_errors=True)
    varnokel_md.merge(["r1", "r2", "r3"], str(cwd / "reference"), **OPTIONS)
    return {n: data for n, (kind, data, _) in snapshot(cwd / "reference").items() if not is_record(n)}


def outputs_of(folder):
    return {n: data for n, (kind, data, _) in snapshot(folder).items() if not is_record(n)}


def kill_an_update(cwd):
    """What a killed update leaves: the journal of the cut back to the end of r1's part, and
    outputs cut there with part of a step block after it."""
    record = _record.load("out")
    offsets = record.runs[0].ends
    _record.begin("out", record, offsets)
    for key, name in record.outputs.items():
        with open(os.path.join("out", name), "r+b") as f:
            f.truncate(offsets[key])
            f.seek(offsets[key])
            f.write(b"half of a step block written by the update that was killed\n")
    journal = cwd / "out" / JOURNAL_DIR / "journal.json"
    return journal, json.loads(journal.read_text())


def rewrite(journal, data):
    journal.write_text(json.dumps(data))


# --- the journal ---------------------------------------------------------------------------------

def test_the_journal_of_a_killed_update_is_followed(cwd, shared):
    before = snapshot(cwd / "out")
    kill_an_update(cwd)
    assert _record.roll_back("out")
    assert snapshot(cwd / "out") == before  # bytes and times as the record has them
    kill_an_update(cwd)
    assert run_cli(cwd, ["--update"]).returncode == 0
    assert outputs_of(cwd / "out") == reference(cwd)
    assert not (cwd / "out" / JOURNAL_DIR).exists()


def plant_output(cwd, secret, journal, data, how):
    """The journal's traj.xyz entry (or the file it names) made to lead to the secret."""
    entry = data["outputs"]["data:traj.xyz"]
    if how == "absolute":
        entry["name"] = str(secret)
    elif how == "dotdot":
        entry["name"] = "../home/secret"
    elif how == "link not in the record":
        os.symlink(str(secret), "out/evil")
        entry["name"] = "evil"
    elif how == "file not in the record":
        (cwd / "out" / "evil").write_bytes(b"")
        entry["name"] = "evil"
    elif how == "output replaced by a link":
        os.unlink("out/traj.xyz")
        os.symlink(str(secret), "out/traj.xyz")
    elif how == "output replaced by a hard link":
        os.unlink("out/traj.xyz")
        os.link(str(secret), "out/traj.xyz")
    elif how == "output replaced by a FIFO":
        os.unlink("out/traj.xyz")
        os.mkfifo("out/traj.xyz")
    elif how == "tail outside its folder":
        entry["tail"] = "../../home/secret"
    elif how == "tail replaced by a link":
        tail = os.path.join("out", JOURNAL_DIR, entry["tail"])
        os.unlink(tail)
        os.symlink(str(secret), tail)
    elif how == "tail replaced by a hard link":
        tail = os.path.join("out", JOURNAL_DIR, entry["tail"])
        os.unlink(tail)
        os.link(str(secret), tail)
    elif how == "journal replaced by a link":
        planted = cwd / "home" / "journal.json"
        planted.write_text(json.dumps(data))
        journal.unlink()
        os.symlink(str(planted), str(journal))
        return
    elif how == "journal replaced by a FIFO":
        journal.unlink()
        os.mkfifo(str(journal))
        return
    elif how == "journal folder replaced by a link":
        shutil.move(str(journal.parent), str(cwd / "home" / "planted"))
        os.symlink(str(cwd / "home" / "planted"), str(journal.parent))
        return
    elif how == "another output than the record's":
        data["outputs"]["evil"] = dict(entry, name="evil")
        (cwd / "out" / "evil").write_bytes(b"")
    elif how == "of another state than the record's":
        entry["size"] += 1
    else:
        raise AssertionError(how)
    rewrite(journal, data)


@pytest.mark.parametrize("how, fault", [
    ("absolute", "not a plain file name"),
    ("dotdot", "is named '../home/secret', not a plain file name in out"),
    ("link not in the record", "its data:traj.xyz output out/evil is a symbolic link"),
    ("file not in the record", "its data:traj.xyz output is 'evil', the record's 'traj.xyz'"),
    ("output replaced by a link", "out/traj.xyz is a symbolic link"),
    ("output replaced by a hard link", "out/traj.xyz has 2 names (hard links)"),
    ("output replaced by a FIFO", "out/traj.xyz is not a regular file"),
    ("tail outside its folder", "tail is named '../../home/secret', not a plain file name"),
    ("tail replaced by a link", "is a symbolic link"),
    ("tail replaced by a hard link", "has 2 names (hard links)"),
    ("journal replaced by a link", "journal.json is not followed: it is a symbolic link"),
    ("journal replaced by a FIFO", "journal.json is not followed: it is not a regular file"),
    ("journal folder replaced by a link", "out/.varnokel-md-update is not followed: it is a symbolic link"),
    ("another output than the record's", "are not the record's"),
    ("of another state than the record's", "a journal of another merge"),
])
def test_a_planted_journal_is_refused_before_anything_is_touched(cwd, shared, how, fault):
    journal, data = kill_an_update(cwd)
    plant_output(cwd, shared, journal, data, how)
    before, home = snapshot(cwd / "out"), snapshot(cwd / "home")
    proc = run_cli(cwd, ["--update"])
    assert_outside_untouched(cwd, shared, home)
    assert snapshot(cwd / "out") == before
    refused_in_one_line(proc, fault, "nothing was changed", "remove out/.varnokel-md-update", "--force")
    # the library refuses the same way, and roll_back alone too
    with pytest.raises(_record.JournalError, match="is not followed"):
        varnokel_md.merge(["r1", "r2", "r3"], "out", update=True, **OPTIONS)
    with pytest.raises(_record.JournalError):
        _record.roll_back("out")
    assert snapshot(cwd / "out") == before
    assert_outside_untouched(cwd, shared, home)


needs_root = pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0,
                                reason="giving a file to another user needs root")


@needs_root
@pytest.mark.parametrize("what", ["journal", "tail", "folder"])
def test_a_journal_of_another_user_is_refused(cwd, shared, what):
    journal, data = kill_an_update(cwd)
    target = {"journal": journal, "tail": journal.parent / data["outputs"]["main"]["tail"],
              "folder": journal.parent}[what]
    os.chown(str(target), OTHER_UID, -1)
    before = snapshot(cwd / "out")
    proc = run_cli(cwd, ["--update"])
    assert_outside_untouched(cwd, shared)
    assert snapshot(cwd / "out") == before
    refused_in_one_line(proc, "belongs to uid %d, not to this user (uid 0)" % OTHER_UID, "--force")


@pytest.mark.parametrize("way_on", ["remove the journal folder", "--force"])
def test_after_a_refusal_the_ways_on_that_the_message_names_work(cwd, shared, way_on):
    journal, data = kill_an_update(cwd)
    plant_output(cwd, shared, journal, data, "dotdot")
    assert run_cli(cwd, ["--update"]).returncode == 1
    if way_on == "--force":
        assert run_cli(cwd, ["--force"]).returncode == 0
        assert not (cwd / "out" / JOURNAL_DIR).exists()  # a full merge drops the stale journal
    else:
        shutil.rmtree(str(journal.parent))
        # the outputs are as the killed update left them, so the update names --force in turn
        refused_in_one_line(run_cli(cwd, ["--update"]), "changed since it was merged", "--force")
        assert run_cli(cwd, ["--force"]).returncode == 0
    assert run_cli(cwd, ["--update"]).returncode == 0
    assert outputs_of(cwd / "out") == reference(cwd)
    assert_outside_untouched(cwd, shared)


# --- the record and the outputs ------------------------------------------------------------------

def plant_in_record(cwd, secret, how):
    path = cwd / "out" / RECORD
    data = json.loads(path.read_text())
    if how == "absolute":
        data["outputs"]["data:traj.xyz"]["name"] = str(secret)
    elif how == "dotdot":
        data["outputs"]["data:traj.xyz"]["name"] = "../home/secret"
    elif how == "another output":
        st = secret.stat()
        os.symlink("../home/secret", "out/other.dat")
        data["outputs"]["other"] = {"name": "other.dat", "size": st.st_size, "mtime_ns": st.st_mtime_ns}
    elif how == "settled runs named outside":
        data["settled"]["file"] = "../home/secret"
    elif how in ("settled runs replaced by a link", "settled runs with a hard link"):
        settled = next(p for p in (cwd / "out").iterdir() if SETTLED.match(p.name))
        if how == "settled runs with a hard link":
            os.link(str(settled), str(cwd / "home" / "runs"))  # appended to through out, it would change here
            return
        planted = cwd / "home" / "runs"
        planted.write_bytes(settled.read_bytes())
        settled.unlink()
        os.symlink(str(planted), str(settled))
        return
    elif how == "record replaced by a link":
        planted = cwd / "home" / "record.json"
        planted.write_text(json.dumps(data))
        path.unlink()
        os.symlink(str(planted), str(path))
        return
    if how in ("absolute", "dotdot"):
        # sizes and times that match the secret, so that only the name check stands in the way
        st = secret.stat()
        data["outputs"]["data:traj.xyz"].update(size=st.st_size, mtime_ns=st.st_mtime_ns)
    path.write_text(json.dumps(data))


@pytest.mark.parametrize("how, fault", [
    ("absolute", "not a plain file name"),
    ("dotdot", "its data:traj.xyz output is named '../home/secret', not a plain file name in out"),
    ("another output", "out/other.dat is a symbolic link"),
    ("record replaced by a link", "varnokel_md_record.json is a symbolic link, not read as a record"),
    ("settled runs named outside", "its settled runs are named '../home/secret', not as a merge names them"),
    ("settled runs replaced by a link", "varnokel_md_record.runs.1.jsonl is a symbolic link, not read as a record"),
    ("settled runs with a hard link", "its settled runs' file out/varnokel_md_record.runs.1.jsonl has 2 names"),
])
def test_a_record_naming_a_file_outside_is_refused(cwd, shared, how, fault):
    plant_in_record(cwd, shared, how)
    before, home = snapshot(cwd / "out"), snapshot(cwd / "home")
    proc = run_cli(cwd, ["--update"])
    assert_outside_untouched(cwd, shared, home)
    assert snapshot(cwd / "out") == before
    refused_in_one_line(proc, fault, "--force")


def agree_with_record(cwd, name, path):
    """The record's size and time of the output `name` made those of path, so that only the
    check of what the output is stands between the update and path."""
    record = cwd / "out" / RECORD
    data = json.loads(record.read_text())
    st = os.stat(path)
    for o in data["outputs"].values():
        if o["name"] == name:
            o.update(size=st.st_size, mtime_ns=st.st_mtime_ns)
    record.write_text(json.dumps(data))


@pytest.mark.parametrize("kind, fault", [
    ("symbolic link", "out/traj.xyz is a symbolic link, which an update does not write through"),
    ("hard link", "out/traj.xyz has 2 names (hard links), and would change under the others too"),
])
def test_an_output_replaced_by_a_link_before_an_update_is_refused(cwd, shared, kind, fault):
    os.unlink("out/traj.xyz")
    (os.symlink if kind == "symbolic link" else os.link)(str(shared), "out/traj.xyz")
    agree_with_record(cwd, "traj.xyz", str(shared))
    before = snapshot(cwd / "out")
    proc = run_cli(cwd, ["--update"])
    assert_outside_untouched(cwd, shared)
    assert snapshot(cwd / "out") == before
    refused_in_one_line(proc, fault, "--force")


@pytest.mark.parametrize("kind", ["symbolic link", "hard link"])
def test_a_force_merge_over_an_output_replaced_by_a_link_writes_in_out_dir_only(cwd, shared, kind):
    os.unlink("out/traj.xyz")
    (os.symlink if kind == "symbolic link" else os.link)(str(shared), "out/traj.xyz")
    assert run_cli(cwd, ["--force"]).returncode == 0
    assert not os.path.islink("out/traj.xyz") and os.stat("out/traj.xyz").st_nlink == 1
    assert outputs_of(cwd / "out") == reference(cwd)
    assert_outside_untouched(cwd, shared)


# A pid above any that Linux hands out, so that the folder looks left by a merge that is gone.
STALE = ".varnokel-md-4194304-00c0ffee"


@pytest.mark.parametrize("planted", ["record's temporary name", "staging folder", "link in a staging folder"])
def test_names_left_in_out_dir_never_lead_an_update_or_a_merge_outside(cwd, shared, planted):
    """A link under the record's temporary name, or named like a staging folder of an earlier
    merge, or inside such a folder, pointing outside: the merges write in OUT_DIR only."""
    def plant():
        if planted == "record's temporary name":
            os.symlink(str(shared), os.path.join("out", RECORD + ".tmp"))
        elif planted == "staging folder":
            os.symlink(str(shared.parent), os.path.join("out", STALE))
        else:
            os.makedirs(os.path.join("out", STALE), exist_ok=True)
            os.symlink(str(shared), os.path.join("out", STALE, "varnokel.out"))
    plant()
    home = snapshot(cwd / "home")
    ours = reference(cwd)
    for extra in (["--update"], ["--force"]):
        proc = run_cli(cwd, extra)
        assert_outside_untouched(cwd, shared, home)
        assert proc.returncode == 0, proc.stderr
        got = {n: d for n, d in outputs_of(cwd / "out").items()
               if not n.startswith((RECORD + ".tmp", STALE))}
        assert got == ours
        if planted == "record's temporary name" and not os.path.lexists(os.path.join("out", RECORD + ".tmp")):
            plant()  # removed by the update, not written through: planted again for --force


@pytest.mark.parametrize("planted", ["open to others", "a link in it", "a hard link in it", "a name not plain",
                                     "the mark a link"])
def test_a_planted_staging_folder_marked_complete_is_not_carried_through(cwd, shared, planted):
    """A folder named like a staging folder whose renames a killed merge had begun is carried
    through by the next merge only when it is this user's own and closed to others, and holds
    only this user's regular files under plain names: anything else is removed, unfollowed."""
    folder = cwd / "out" / STALE
    folder.mkdir(mode=0o700)
    mark = "traj.xyz\nvarnokel_md_record.json\n"
    (folder / "traj.xyz").write_bytes(b"planted frames\n")
    (folder / RECORD).write_text((cwd / "out" / RECORD).read_text())
    if planted == "open to others":
        folder.chmod(0o755)
    elif planted == "a link in it":
        (folder / "traj.xyz").unlink()
        os.symlink(str(shared), str(folder / "traj.xyz"))
    elif planted == "a hard link in it":
        (folder / "traj.xyz").unlink()
        os.link(str(shared), str(folder / "traj.xyz"))
    elif planted == "a name not plain":
        (cwd / "out" / "evil").write_bytes(b"")
        mark = "../evil\n" + mark
    (folder / ".complete").write_text(mark)
    if planted == "the mark a link":
        (cwd / "home" / "mark").write_text(mark)
        (folder / ".complete").unlink()
        os.symlink(str(cwd / "home" / "mark"), str(folder / ".complete"))
    home = snapshot(cwd / "home")
    proc = run_cli(cwd, ["--update"])
    assert proc.returncode == 0, proc.stderr
    assert_outside_untouched(cwd, shared, home)
    assert not folder.exists() and not (cwd / "evil").exists()
    got = outputs_of(cwd / "out")
    got.pop("evil", None)
    assert got == reference(cwd)


# --- the engine: outputs written in place ------------------------------------------------------

@pytest.mark.parametrize("compress", [None, "gzip"])
@pytest.mark.parametrize("kind", ["symbolic link", "FIFO", "missing"])
def test_the_engine_writes_in_place_only_into_a_regular_file(cwd, shared, kind, compress):
    inputs = [os.fsencode(str(cwd / r / "traj.xyz")) for r in ("r1", "r2")]
    out = cwd / "placed.xyz"
    if kind == "symbolic link":
        os.symlink(str(shared), str(out))
    elif kind == "FIFO":
        os.mkfifo(str(out))
    box = {}

    def resume():
        try:
            _engine.merge_frames(inputs, last_step_nos=[30, 50], output=str(out), first_run=1,
                                 highest=20, output_offset=0, compress=compress)
        except BaseException as e:
            box["error"] = e
    t = threading.Thread(target=resume)
    t.start()
    t.join(60)
    assert not t.is_alive(), "the open waits on the FIFO"
    e = box.get("error")
    assert isinstance(e, OSError)
    assert e.filename == str(out)
    if kind == "missing":
        assert isinstance(e, FileNotFoundError) and not out.exists()  # nothing is created
    else:
        assert e.strerror == {"symbolic link": "is a symbolic link, which an update does not write through",
                              "FIFO": "is not a regular file, which an update does not write to"}[kind]
    assert_outside_untouched(cwd, shared)
    # main output and table too
    with pytest.raises(OSError, match="symbolic link|regular file|No such file"):
        _engine.merge_main([os.fsencode(str(cwd / r / "varnokel.out")) for r in ("r1", "r2")], merged=str(out),
                           first_run=1, last_step_nos=[20], header_written=True, compress=compress)
    assert_outside_untouched(cwd, shared)


# --- the merge's own staging folder --------------------------------------------------------------

@pytest.mark.parametrize("swap", ["a folder of links", "a link to a folder outside"])
def test_a_staging_folder_swapped_as_soon_as_made_is_still_the_one_written(cwd, shared, monkeypatch, swap):
    """Whoever may write OUT_DIR may rename the merge's staging folder away and put a folder of
    links to the owner's files (or a link to the owner's folder) under its name: the merge
    still writes and renames only the files it made in its own folder."""
    from varnokel_md import _outdir
    made = _outdir._new_folder
    names = ["varnokel.out", "md_table.dat", "traj.xyz", "mulliken.dat", "mulliken_nac.dat", RECORD]

    def swapped(parent):
        path, fd, ident = made(parent)
        os.rename(path, os.path.join(parent, "moved-away"))
        if swap == "a folder of links":
            os.mkdir(path)
            for name in names:
                os.symlink(str(shared), os.path.join(path, name))
        else:
            os.symlink(str(shared.parent / "project"), path)
        return path, fd, ident
    (cwd / "home" / "project").mkdir()
    for name in names:  # the owner's files, under the names of the outputs
        (cwd / "home" / "project" / name).write_bytes(SECRET)
        os.utime(str(cwd / "home" / "project" / name), ns=(SECRET_MTIME, SECRET_MTIME))
    monkeypatch.setattr(_outdir, "_new_folder", swapped)
    home = snapshot(cwd / "home")
    varnokel_md.merge(["r1", "r2", "r3"], "out", force=True, **OPTIONS)
    assert_outside_untouched(cwd, shared, home)
    monkeypatch.setattr(_outdir, "_new_folder", made)
    got = {n: d for n, d in outputs_of(cwd / "out").items() if not n.startswith(".varnokel-md-")}
    assert got == reference(cwd)
    assert os.listdir(str(cwd / "out" / "moved-away")) == []  # every file made was renamed into place


def test_force_after_a_killed_update_whose_record_cannot_be_read(cwd, shared):
    kill_an_update(cwd)
    (cwd / "out" / RECORD).write_text("not a record\n")
    refused_in_one_line(run_cli(cwd, ["--update"]), "cannot be read", "--force")
    proc = run_cli(cwd, ["--force"])
    assert proc.returncode == 0, proc.stderr
    assert not (cwd / "out" / JOURNAL_DIR).exists()
    assert outputs_of(cwd / "out") == reference(cwd)
    assert_outside_untouched(cwd, shared)


def test_an_output_replaced_by_a_fifo_after_its_checks_is_not_read(cwd, shared, monkeypatch):
    """The update's CRC-32 of an output's tail, taken after the outputs' checks: a FIFO put there
    meanwhile would block it for good, a link would be read through."""
    checked = _record.check_outputs

    def then_swapped(out, record):
        checked(out, record)
        os.unlink("out/traj.xyz")
        os.mkfifo("out/traj.xyz")
    monkeypatch.setattr(_record, "check_outputs", then_swapped)
    box = {}

    def update():
        try:
            varnokel_md.merge(["r1", "r2", "r3"], "out", update=True, **OPTIONS)
        except BaseException as e:
            box["error"] = e
    t = threading.Thread(target=update, daemon=True)
    t.start()
    t.join(60)
    if t.is_alive():
        with open("out/traj.xyz", "wb"):  # lets the blocked open go on, so the thread ends
            pass
        t.join(60)
        pytest.fail("the update waits on the FIFO")
    e = box.get("error")
    assert isinstance(e, OSError) and e.strerror == "is not a regular file", e
    assert_outside_untouched(cwd, shared)
