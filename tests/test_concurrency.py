"""The calls run without the interpreter lock, end with KeyboardInterrupt on SIGINT while waiting
on a slow input, and give the same outputs when run side by side from a thread pool."""

import os
import subprocess
import sys
import textwrap
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import write_bytes
from fifos import interrupt_waiting, open_writer, reap, wait_drained

MODULE = "_varnokel_tools_cpp_extension_md"
BIG = 1 << 30  # a last step number above every step of the fixtures

pytestmark = pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs named pipes")

START = "  *** Start molecular dynamics ***"
SUBSYSTEMS = "  ***  Number of subsystems =   3"


def lines_text(lines):
    return "".join(line + "\n" for line in lines)


def xyz_frame(step, nat):
    lines = ["%d" % nat,
             "  MD frame  time(fs)= %.4f  Epot(H)= -76.123456789  T(K)= 301.23  step= %d" % (step * 0.5, step)]
    lines += ["%-2s %14.8f %14.8f %14.8f" % ("O" if a % 3 == 0 else "H", a * 0.5, step * 0.01, -a * 0.25)
              for a in range(nat)]
    return lines_text(lines)


def mulliken_frame(step, nat):
    rows = []
    for atom in range(1, nat + 1):
        sym, orbs = ("O", ("s", "px", "py", "pz")) if atom % 3 == 1 else ("H", ("s",))
        rows += ["%5d  %-2s  %-3s %10.6f" % (atom, sym, orb, 0.6 + 0.001 * ((atom * 7 + step) % 50)) for orb in orbs]
    head = ["  %d  %d" % (len(rows), nat),
            "  Mulliken charges (e) at time(fs)= %.4f , MD step= %d" % (step * 0.5, step)]
    return lines_text(head + rows)


def step_chunk(step):
    return lines_text([
        "    Final total energy = %.12f H after 14 iterations" % (-76.1 - step * 1e-5),
        "   other text before step %d" % step,
        " *** AT T= %9.4f fs, MD STEP NO. = %6d ***" % (step * 0.5, step),
        "   Time step (fs) = 0.5",
        "   Temperature = %.4f K" % (300 + step * 0.01),
        "   Kinetic Energy = %.12f H" % (0.0123 + step * 1e-6),
        "   Total MD Energy = %.12f H" % (-76.0877 - step * 1e-5),
    ])


def main_head(run):
    return lines_text(["  header of run %d" % run, START, SUBSYSTEMS])


# ---------------------------------------------------------------------------------------------
# A FIFO fed by a writer in another process: a call holding the interpreter lock could not
# stall the counter thread without also stalling the writer. The writer goes on after each
# piece only once the counter thread has ticked TICKS more times since the call began (it gives
# up waiting after a minute), so that the call ends only after the counter has ticked while it
# ran, however the machine's load spaces the ticks.

WRITER = textwrap.dedent("""
    import os, select, sys, time
    fifo, src, pause = sys.argv[1], sys.argv[2], float(sys.argv[3])
    cuts = [int(c) for c in sys.argv[4:]]
    data = open(src, "rb").read()
    fd = os.open(fifo, os.O_WRONLY)
    end = time.monotonic() + 60
    for a, b in zip([0] + cuts, cuts + [len(data)]):
        os.write(fd, data[a:b])
        time.sleep(pause)
        # a byte on stdin for each piece: the counter ticked meanwhile
        if select.select([sys.stdin], [], [], max(0.0, end - time.monotonic()))[0]:
            os.read(sys.stdin.fileno(), 1)
    os.close(fd)
""")
TICKS = 6


def slow_writer(tmp_path, fifo, data, pieces, pause):
    src = write_bytes(tmp_path / "source.bin", data)
    cuts = [len(data) * k // pieces for k in range(1, pieces)]
    return subprocess.Popen([sys.executable, "-c", WRITER, str(fifo), src, str(pause)] + [str(c) for c in cuts],
                            stdin=subprocess.PIPE, bufsize=0)


def call_stride(md, fifo, out):
    md.stride_xyz(str(fifo), str(out), 1)


def call_datafile(md, fifo, out):
    md.merge_datafile([str(fifo.parent)], False, [BIG], fifo.name, str(out), 1, False)


@pytest.mark.parametrize("call", [call_stride, call_datafile])
def test_other_threads_run_while_call_waits_on_pipe(md, tmp_path, call):
    data = "".join(xyz_frame(step, 50) for step in range(0, 100, 5)).encode()
    (tmp_path / "run1").mkdir()
    fifo = tmp_path / "run1" / "traj.xyz"
    os.mkfifo(str(fifo))
    out = tmp_path / "out.xyz"

    ticks = []
    began = []  # the call's start, once it is about to begin
    stop = threading.Event()
    writer = slow_writer(tmp_path, fifo, data, pieces=4, pause=0.3)

    def count():
        since = 0  # ticks after the call began
        while not stop.is_set():
            ticks.append(time.monotonic())
            if began and ticks[-1] > began[0]:
                since += 1
                if since % TICKS == 0:
                    try:  # the writer may go on with its next piece
                        writer.stdin.write(b"t")
                    except OSError:
                        pass  # it has ended
            time.sleep(0.002)

    counter = threading.Thread(target=count, daemon=True)
    counter.start()
    try:
        start = time.monotonic()
        began.append(start)
        call(md, fifo, out)
        end = time.monotonic()
    finally:
        stop.set()
        counter.join(60)
        writer.stdin.close()
        writer.wait(60)
    assert writer.returncode == 0
    assert end - start >= 0.6  # the call did wait for the writer's pauses
    during = [t for t in ticks if start < t < end]
    assert len(during) >= 20, "the counter thread stood still while the call waited"
    assert out.read_bytes() == data


# ---------------------------------------------------------------------------------------------
# SIGINT while the call waits for the rest of a frame or block.

CHILD = textwrap.dedent("""
    import signal, sys
    signal.signal(signal.SIGINT, signal.default_int_handler)
    md = __import__(sys.argv[1])
    fifo, out, table = sys.argv[2:5]
    try:
        if sys.argv[5] == "stride":
            md.stride_xyz(fifo, out, 1)
        else:
            md.merge_main_output([fifo.rsplit("/", 1)[0]], False, fifo.rsplit("/", 1)[1], False, 1,
                                 out, True, table, True)
    except KeyboardInterrupt:
        print("KeyboardInterrupt", flush=True)
        sys.exit(0)
    print("returned", flush=True)
    sys.exit(1)
""")


def xyz_partial():
    whole = xyz_frame(0, 3) + xyz_frame(5, 3)
    third = xyz_frame(10, 3).splitlines(True)
    return whole, "".join(third[:3])  # count, title and one of three atom lines


def main_partial():
    head = lines_text(["  header of run 1", START])
    first = SUBSYSTEMS + "\n" + step_chunk(0)
    second = step_chunk(5)
    whole = head + first + second
    merged = head + "\n" + first + "\n" + second + "\n"
    third = step_chunk(10).splitlines(True)
    return whole, merged, "".join(third[:4])  # text, the step line and one line after it


@pytest.mark.parametrize("kind", ["stride", "main"])
def test_sigint_ends_call_keeping_complete_frames(md, tmp_path, kind):
    if kind == "stride":
        whole, partial = xyz_partial()
        expected = whole
    else:
        body, expected, partial = main_partial()
        whole = body
    (tmp_path / "run1").mkdir()
    fifo = tmp_path / "run1" / ("traj.xyz" if kind == "stride" else "varnokel.out")
    os.mkfifo(str(fifo))
    out, table = tmp_path / "out.txt", tmp_path / "table.dat"
    child = subprocess.Popen([sys.executable, "-c", CHILD, MODULE, str(fifo), str(out), str(table), kind],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    fd = None
    try:
        fd = open_writer(fifo, child)
        os.write(fd, (whole + partial).encode())
        wait_drained(fd, child)
        # the writer stalls; the child waits for the rest of the frame
        stdout, stderr = interrupt_waiting(child)
    finally:
        reap(child, fd)
    assert (child.returncode, stdout) == (0, "KeyboardInterrupt\n"), stderr
    assert out.read_text() == expected
    if kind == "main":
        rows = table.read_text().splitlines()
        assert [row.split()[1] for row in rows[1:]] == ["0", "5"]


# ---------------------------------------------------------------------------------------------
# Several merges at once from a thread pool.

def write_simulation(root, runs=3, steps=60, nat=300):
    """Overlapping restarts: run k covers steps k*steps .. (k+1)*steps, repeating the previous
    run's last step; trajectory frames every 5 steps, Mulliken frames every 10."""
    folders = []
    for k in range(runs):
        folder = root / ("run%d" % (k + 1))
        first, last = k * steps, (k + 1) * steps
        write_bytes(folder / "varnokel.out",
                    main_head(k + 1) + "".join(step_chunk(s) for s in range(first, last + 1)) + "  tail\n")
        write_bytes(folder / "traj.xyz", "".join(xyz_frame(s, nat) for s in range(first, last + 1, 5)))
        write_bytes(folder / "mulliken.dat", "".join(mulliken_frame(s, nat) for s in range(first, last + 1, 10)))
        folders.append(str(folder))
    return folders


def jobs(md, sims, out_dir, last_step_nos):
    """(name, callable) for every call over every simulation, each with its own outputs."""
    out_dir.mkdir()
    result = []
    for i, folders in enumerate(sims):
        L = last_step_nos[i]

        def o(name, i=i):
            return str(out_dir / ("%d-%s" % (i, name)))

        result += [
            ("main", lambda f=folders, o=o: md.merge_main_output(f, False, "varnokel.out", False, 1, o("merged.out"),
                                                                 True, o("table.dat"), True)),
            ("main10", lambda f=folders, o=o: md.merge_main_output(f, False, "varnokel.out", False, 10,
                                                                   o("merged10.out"), True, "", False)),
            ("traj1", lambda f=folders, L=L, o=o: md.merge_datafile(f, False, L, "traj.xyz", o("traj1.xyz"), 1, False)),
            ("traj10", lambda f=folders, L=L, o=o: md.merge_datafile(f, False, L, "traj.xyz", o("traj10.xyz"), 10,
                                                                     False)),
            ("mull", lambda f=folders, L=L, o=o: md.merge_mullfile(f, False, L, "mulliken.dat", o("mull.dat"), 1,
                                                                   False, False)),
            ("nac", lambda f=folders, L=L, o=o: md.merge_mullfile(f, False, L, "mulliken.dat", o("nac.dat"), 20,
                                                                  True, False)),
            ("stride", lambda f=folders, o=o: md.stride_xyz(f[0] + "/traj.xyz", o("stride3.xyz"), 3)),
        ]
    return result


def outputs(out_dir):
    return {p.name: p.read_bytes() for p in sorted(out_dir.iterdir())}


def test_thread_pool_gives_sequential_outputs(md, tmp_path):
    sims = [write_simulation(tmp_path / ("sim%d" % i), steps=40 + 20 * i) for i in range(3)]
    last_step_nos = [[s * (k + 1) for k in range(3)] for s in (40, 60, 80)]

    seq_jobs = jobs(md, sims, tmp_path / "seq", last_step_nos)
    seq_results = [f() for _, f in seq_jobs]
    par_jobs = jobs(md, sims, tmp_path / "par", last_step_nos)
    with ThreadPoolExecutor(max_workers=4) as pool:
        futures = [pool.submit(f) for _, f in par_jobs]
        par_results = [fut.result(timeout=120) for fut in futures]

    assert seq_results[0] == last_step_nos[0]
    assert par_results == seq_results
    seq, par = outputs(tmp_path / "seq"), outputs(tmp_path / "par")
    assert len(seq) == 3 * 8
    assert all(len(v) > 0 for v in seq.values())
    assert par == seq
