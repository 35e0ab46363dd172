"""The file layouts the module reads, hypothesis strategies that write them well-formed or
damaged, and small readers of the layouts that the property tests check the outputs with.

Everything works on bytes: a line is the bytes up to a line feed, without it; the last line of a
file may lack its line feed.
"""
import ctypes
import ctypes.util
import math
import re
from typing import Dict, List, Optional, Sequence, Tuple

from hypothesis import strategies as st

INT_MIN = -(2 ** 31)
INT_MAX = 2 ** 31 - 1

START_LINE = b"  *** Start molecular dynamics ***"
SUBSYSTEMS = b"  ***  Number of subsystems ="
FINAL = b"    Final"
ITERATIONS = b"iterations"
STEP_LINE = b" *** AT T="

# ---------------------------------------------------------------------------------------------
# Lines and numbers
# ---------------------------------------------------------------------------------------------


def lines_of(data: bytes) -> List[bytes]:
    if not data:
        return []
    lines = data.split(b"\n")
    if lines[-1] == b"":
        lines.pop()
    return lines


def join_lines(lines: Sequence[bytes]) -> bytes:
    return b"".join(line + b"\n" for line in lines)


def head(data: bytes, k: int) -> bytes:
    """The first k lines of data, as they are in it (the whole of data when it has k or fewer)."""
    pos = 0
    for _ in range(k):
        lf = data.find(b"\n", pos)
        if lf < 0:
            return data
        pos = lf + 1
    return data[:pos]


def has_lf(lines: Sequence[bytes], data: bytes, i: int) -> bool:
    """Whether line i of data (split into lines) ends with a line feed."""
    return i < len(lines) - 1 or data.endswith(b"\n")


def blank_split(line: bytes) -> List[bytes]:
    """Tokens separated by the blank alone (a tab stays inside its token)."""
    return [t for t in line.split(b" ") if t]


def is_blank(line: bytes) -> bool:
    return not line.strip()  # bytes.strip() takes the C locale's white space


_LEADING_INT = re.compile(rb"[ \t\n\v\f\r]*([+-]?[0-9]+)")


def c_stoi(token: bytes) -> int:
    """std::stoi: the number at the start of token, the rest ignored."""
    m = _LEADING_INT.match(token)
    if not m:
        raise ValueError("stoi")
    v = int(m.group(1))
    if not INT_MIN <= v <= INT_MAX:
        raise IndexError("stoi")
    return v


def on_stride(step: int, stride: int) -> bool:
    # Python's remainder has the sign of the divisor, C's that of the dividend; both are 0
    # for the same pairs.
    return step % stride == 0


class NotWhole(Exception):
    """An orbital line field that the net charge conversion refuses."""


def _c_strtod():
    libc = ctypes.CDLL(ctypes.util.find_library("c") or None, use_errno=True)
    newlocale = libc.newlocale
    newlocale.restype = ctypes.c_void_p
    newlocale.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_void_p]
    c_locale = newlocale(1 << 1, b"C", None)  # LC_NUMERIC_MASK
    strtod_l = libc.strtod_l
    strtod_l.restype = ctypes.c_double
    strtod_l.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_char_p), ctypes.c_void_p]

    def whole_real(token: bytes) -> float:
        """The C library's conversion of the whole token in the C locale; NotWhole when it
        leaves a rest, converts nothing or overflows or underflows."""
        buf = ctypes.create_string_buffer(token)
        end = ctypes.c_char_p()
        ctypes.set_errno(0)
        v = strtod_l(buf, ctypes.byref(end), c_locale)
        err = ctypes.get_errno()
        used = ctypes.cast(end, ctypes.c_void_p).value - ctypes.addressof(buf)
        if used != len(token) or not token:
            raise NotWhole(token)
        if err != 0:
            raise NotWhole(token)
        return v

    return whole_real


whole_real = _c_strtod()


def whole_int(token: bytes) -> int:
    if not re.fullmatch(rb"[+-]?[0-9]+", token):
        raise NotWhole(token)
    v = int(token)
    if not INT_MIN <= v <= INT_MAX:
        raise NotWhole(token)
    return v


def atom_line(sym: bytes, charge: float) -> bytes:
    """A net atomic charge line, "%-4s %14.8f" cut to 199 bytes."""
    if math.isnan(charge):
        num = (b"-nan" if math.copysign(1.0, charge) < 0 else b"nan").rjust(14)
    else:
        num = b"%14.8f" % charge
    return (sym.ljust(4) + b" " + num)[:199]


# ---------------------------------------------------------------------------------------------
# Well-formed layouts
# ---------------------------------------------------------------------------------------------


def step_block(step: int, time: float, temp: float, kin: float, tot: float) -> List[bytes]:
    return [
        b" *** AT T= %10.4f fs, MD STEP NO. = %6d ***" % (time, step),
        b"   Time step (fs) = 0.5",
        b"   Temperature = %.4f K" % temp,
        b"   Kinetic Energy = %.12f H" % kin,
        b"   Total MD Energy = %.12f H" % tot,
    ]


def potential_line(e: float, iters: int) -> bytes:
    return b"    Final total energy = %.12f H after %d iterations" % (e, iters)


def subsystems_line(n: int) -> bytes:
    return b"  ***  Number of subsystems = %3d" % n


def traj_title(step: int, time: float, epot: float, temp: float) -> bytes:
    return b"  MD frame  time(fs)= %.4f  Epot(H)= %.9f  T(K)= %.2f  step= %d" % (time, epot, temp, step)


def traj_atom(sym: bytes, x: float, y: float, z: float) -> bytes:
    return b"%-2s %14.8f %14.8f %14.8f" % (sym, x, y, z)


def mull_count(norb: int, nat: int) -> bytes:
    return b"%6d %5d" % (norb, nat)


def mull_title(step: int, time: float) -> bytes:
    return b"  Mulliken charges (e) at time(fs)= %.4f , MD step= %d" % (time, step)


def orbital_line(atom: int, sym: bytes, orb: bytes, charge: bytes) -> bytes:
    return b"%5d  %-2s  %-3s %s" % (atom, sym, orb, charge)


# Lines a main output holds around its markers, some of them close to a marker.
MAIN_TEXT = [
    b"  VARNOKEL  molecular dynamics",
    b" ==============================================",
    b"  Input: md.inp   restart: md.rst",
    b"",
    b"  SCF converged in 12 cycles",
    b"  Max force =    0.000431",
    b"    Final geometry written",                                  # no "iterations"
    b"     Final total energy = -76.1 H after 9 iterations",       # five blanks
    b"  *** Start molecular dynamics",                             # short of the start line
    b" ***  AT T=   1.0 fs",                                       # not a step line
    b"  ***  Number of subsystem",                                 # short of the marker
    b"\tDipole moment (Debye) =  1.8500",
]

SYMBOLS = [b"O", b"H", b"C", b"N", b"Fe", b"Xyzzy7"]  # the last one is wider than its column
ORBITALS = [b"s", b"px", b"py", b"pz", b"dxy"]

# ---------------------------------------------------------------------------------------------
# Damage
# ---------------------------------------------------------------------------------------------

SPLICES = [b"\r", b"\t", b"   ", b"\n", b" \n", b"\x00", b"-", b"+", b".", b"e", b"x",
           b"2147483648", b"-2147483649", b"99999999999999999999", b"1e999", b"1e-999",
           b"nan", b"inf", b"\xff\xfe", b" *** AT T=", START_LINE + b"\n"]
EDGE_NUMBERS = [b"2147483648", b"-2147483649", b"99999999999999999999", b"1e999", b"-1e999",
                b"1e-999", b"4294967296", b"2147483647", b"-2147483648", b"0"]
_NUMBER = re.compile(rb"[-+]?[0-9]+(\.[0-9]*)?")


@st.composite
def damaged(draw, data: bytes, max_ops: int = 3) -> bytes:
    """data with a few of the faults a real file shows: cut short, bytes spliced in, carriage
    returns, tabs, runs of blanks, blank lines, lines lost or repeated, numbers at or out of the
    32-bit range."""
    ops = draw(st.lists(st.sampled_from(
        ["cut", "splice", "bytes", "cr", "tab", "blanks", "blank_line", "drop", "dup", "swap",
         "range", "no_final_lf"]), max_size=max_ops))
    for op in ops:
        if op == "cut":
            data = data[:draw(st.integers(0, len(data)))]
        elif op in ("splice", "bytes"):
            pos = draw(st.integers(0, len(data)))
            piece = draw(st.sampled_from(SPLICES)) if op == "splice" else draw(st.binary(min_size=1, max_size=6))
            data = data[:pos] + piece + data[pos:]
        elif op in ("cr", "tab", "blanks"):
            target = b"\n" if op == "cr" else b" "
            spots = [m.start() for m in re.finditer(re.escape(target), data)]
            if spots:
                pos = draw(st.sampled_from(spots))
                new = {"cr": b"\r\n", "tab": b"\t", "blanks": b"    "}[op]
                data = data[:pos] + new + data[pos + 1:]
        elif op == "range":
            spots = list(_NUMBER.finditer(data))
            if spots:
                m = draw(st.sampled_from(spots))
                data = data[:m.start()] + draw(st.sampled_from(EDGE_NUMBERS)) + data[m.end():]
        elif op == "no_final_lf":
            data = data[:-1] if data.endswith(b"\n") else data
        else:
            lines = lines_of(data)
            final_lf = data.endswith(b"\n") or not data
            if op == "blank_line":
                i = draw(st.integers(0, len(lines)))
                lines.insert(i, draw(st.sampled_from([b"", b"   ", b" \t ", b"\r"])))
            elif lines and op == "drop":
                del lines[draw(st.integers(0, len(lines) - 1))]
            elif lines and op == "dup":
                i = draw(st.integers(0, len(lines) - 1))
                lines.insert(i, lines[i])
            elif len(lines) > 1 and op == "swap":
                i = draw(st.integers(0, len(lines) - 2))
                lines[i], lines[i + 1] = lines[i + 1], lines[i]
            data = join_lines(lines)
            if not final_lf and data:
                data = data[:-1]
    return data


# ---------------------------------------------------------------------------------------------
# Readers of the layouts, to check outputs against
# ---------------------------------------------------------------------------------------------


class MainRun:
    """How merge_main_output divides one main output that it reads without an error: the
    complete step blocks (index of the step line, step number), the lines of the run tail,
    and the first step number."""

    def __init__(self, data: bytes):
        lines = lines_of(data)
        self.lines = lines
        self.blocks: List[Tuple[int, int]] = []
        self.min_step = 0
        self.first_step: Optional[int] = None  # the step number of the first step line
        boundary = 0  # first line after the last start line or complete step block
        end = len(lines)
        seen_step = False
        i = 0
        while i < len(lines):
            line = lines[i]
            if line.startswith(START_LINE):
                boundary = i + 1
            elif line.startswith(STEP_LINE):
                if not has_lf(lines, data, i):
                    end = i
                    break
                step = c_stoi(blank_split(line)[9])
                if not seen_step:
                    seen_step = True
                    self.min_step = self.first_step = step
                if i + 4 >= len(lines) or not all(has_lf(lines, data, j) for j in range(i + 1, i + 4)):
                    end = i
                    break
                self.blocks.append((i, step))
                boundary = i + 5
                i += 5
                continue
            i += 1
        self.tail = lines[boundary:max(boundary, end)]

    @property
    def max_step(self) -> int:
        return max([0] + [s for _, s in self.blocks])

    def block_lines(self) -> List[Tuple[bytes, ...]]:
        return [tuple(self.lines[i:i + 5]) for i, _ in self.blocks]


def is_block_sequence(out: List[bytes], runs: List[List[bytes]]) -> bool:
    """Whether out is a sequence of blocks, each some consecutive lines of one run followed by
    an empty line, the blocks in run order and, within a run, in line order without overlap."""
    where: Dict[bytes, List[Tuple[int, int]]] = {}
    for r, lines in enumerate(runs):
        for a, line in enumerate(lines):
            where.setdefault(line, []).append((r, a))
    # state: (p, r, a, open): out[:p] matched; the next block starts at or after (r, a), or,
    # when open, the current block goes on with runs[r][a].
    seen = set()
    todo = [(0, 0, 0, False)]
    while todo:
        state = todo.pop()
        if state in seen:
            continue
        seen.add(state)
        p, r, a, is_open = state
        if p == len(out):
            if not is_open:
                return True
            continue
        line = out[p]
        if line == b"":
            todo.append((p + 1, r, a, False))  # the block ends
        if is_open:
            if a < len(runs[r]) and runs[r][a] == line:
                todo.append((p + 1, r, a + 1, True))
        else:
            for r2, a2 in where.get(line, ()):
                if (r2, a2) >= (r, a):
                    todo.append((p + 1, r2, a2 + 1, True))
    return False


def step_blocks_in(out: List[bytes]) -> List[Tuple[bytes, ...]]:
    """The five-line groups that begin at the step lines of out, read as a main output is read
    (the four lines after a step line are not looked at for markers)."""
    blocks = []
    i = 0
    while i < len(out):
        if out[i].startswith(STEP_LINE):
            blocks.append(tuple(out[i:i + 5]))
            i += 5
        else:
            i += 1
    return blocks


class FrameFile:
    """A per-step file as the merges read it: the body length of its frames (from the first
    count line) and its complete frames, up to where reading would end. Only meaningful for a
    file that the merge reads without an error."""

    def __init__(self, data: bytes, mulliken: bool):
        lines = lines_of(data)
        self.nbody = 0
        self.nat = 0
        self.frames: List[List[bytes]] = []
        if not lines or is_blank(lines[0]) or not has_lf(lines, data, 0):
            return  # nothing, blank lines only, or a count line cut short
        toks = blank_split(lines[0].strip())
        self.nbody = c_stoi(toks[0])
        if mulliken:
            self.nat = c_stoi(toks[1])
        size = 2 + max(self.nbody, 0)
        for j in range(0, len(lines), size):
            chunk = lines[j:j + size]
            if is_blank(chunk[0]) and all(is_blank(line) for line in lines[j:]):
                break  # blank lines to the end of the file end it
            if len(chunk) < size:
                break
            self.frames.append(chunk)

    @staticmethod
    def step(frame: List[bytes]) -> int:
        return c_stoi(blank_split(frame[1])[9])

    def render(self, frame: List[bytes], mode: str) -> Optional[List[bytes]]:
        """The frame as a kept frame is written: mode "copy" (data file), "mulliken" (as
        read) or "nac" (net atomic charges); None when the conversion refuses a line."""
        if mode == "copy":
            return frame
        if mode == "mulliken":
            return [b"%d" % self.nbody] + frame[1:]
        out = [b"%d" % self.nat, frame[1]]
        cur = None
        for line in frame[2:]:
            f = line.split()
            try:
                if len(f) < 4:
                    raise NotWhole(line)
                ind, charge = whole_int(f[0]), whole_real(f[3])
            except NotWhole:
                return None
            if cur is not None and ind == cur[0]:
                cur = (ind, f[1], cur[2] + charge)
            else:
                if cur is not None:
                    out.append(atom_line(cur[1], cur[2]))
                cur = (ind, f[1], charge)
        if cur is not None:
            out.append(atom_line(cur[1], cur[2]))
        return out


def frames_kept(files: List[Optional[FrameFile]], last_step_nos: Sequence[int], stride: int):
    """The frames that a merge writes from these run files (None: missing), in order, as
    (file, frame): run 0 up to its entry, each later run above the highest step that an
    earlier run reached (its entry or a frame that passed its cut), on the stride."""
    kept = []
    highest = None
    for i, f in enumerate(files):
        if i > 0:
            highest = last_step_nos[i - 1] if highest is None else max(highest, last_step_nos[i - 1])
        if f is None:
            continue
        floor = highest
        passed_max = None
        for frame in f.frames:
            step = FrameFile.step(frame)
            if i == 0 and step > last_step_nos[0]:
                break
            passed = i == 0 or step > floor
            if passed and on_stride(step, stride):
                kept.append((f, frame))
            if passed:
                passed_max = step if passed_max is None else max(passed_max, step)
        if passed_max is not None:
            highest = passed_max if highest is None else max(highest, passed_max)
    return kept


def xyz_frames(data: bytes) -> List[Tuple[bytes, bytes, List[bytes]]]:
    """The complete frames of a trajectory as stride_xyz reads it: (trimmed count line, title,
    body lines). Raises ValueError / IndexError "stoi" where stride_xyz does."""
    lines = lines_of(data)
    frames = []
    i = 0
    while i < len(lines):
        if not has_lf(lines, data, i):
            break
        count = lines[i].strip()
        if not count:
            if all(is_blank(line) for line in lines[i + 1:]):
                break
            raise ValueError("stoi")
        nat = c_stoi(count)
        if i + 1 >= len(lines) or (not has_lf(lines, data, i + 1) and nat > 0):
            break
        body = max(nat, 0)
        if i + 2 + body > len(lines):
            break
        frames.append((count, lines[i + 1], lines[i + 2:i + 2 + body]))
        i += 2 + body
    return frames
