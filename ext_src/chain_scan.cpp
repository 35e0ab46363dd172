// scan_chain: the files of a chain's runs found and stat'ed, as varnokel_md._files.chain_of
// (_chain_of_plain, the plain form the tests hold it to) finds them, and the leading runs whose
// record line begins with the text _record._run_head gives their files. An update keeps a
// thousand runs at the cost of deciding that they are unchanged: the stats run on several
// threads without the interpreter lock, and the text is formed and compared in C++.
// Invariant: every Python object is made, and its reference count changed, with the interpreter
// lock held; the threads only read the encoded paths (bytes) and the code points of the runs'
// names and lines (str, or spans of the source bytes), all immutable and held by the call, and
// each writes only its own runs' places and heads.

#include "chain_scan.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace py = pybind11;

namespace md {

namespace {

// Tried in this order, as _files.COMPRESSED_SUFFIXES after the plain name.
constexpr const char* kExts[] = {"", ".gz", ".bz2", ".xz", ".zst"};
constexpr int kExtCount = 5;
// Files per thread at least: a thread costs about as much to start as a few dozen stats.
constexpr size_t kPerThread = 256;
constexpr size_t kMaxThreads = 64;  // what threads= may ask for

// One run's file of one name.
struct Place {
    const char* path = nullptr;  // os.fsencode of its plain path (the bytes object's buffer)
    size_t path_size = 0;
    int ext = -1;            // index in kExts of the name found; -1: none
    bool uncertain = false;  // the stat of kExts[ext] failed, not with ENOENT or ENOTDIR
    long long size = 0;
    long long sec = 0;
    long nsec = 0;
    unsigned long long dev = 0, ino = 0;
};

// os.stat's following of each name in turn, as _files._found tries them.
void stat_place(Place& p, std::string& buf) {
    buf.assign(p.path, p.path_size);
    for (int e = 0; e < kExtCount; ++e) {
        buf.resize(p.path_size);
        buf += kExts[e];
        struct stat st;
        if (::stat(buf.c_str(), &st) == 0) {
            p.ext = e;
            p.size = static_cast<long long>(st.st_size);
            p.sec = static_cast<long long>(st.st_mtim.tv_sec);
            p.nsec = st.st_mtim.tv_nsec;
            p.dev = static_cast<unsigned long long>(st.st_dev);
            p.ino = static_cast<unsigned long long>(st.st_ino);
            return;
        }
        if (errno == ENOENT || errno == ENOTDIR) continue;
        p.ext = e;
        p.uncertain = true;
        return;
    }
}

py::object steal(PyObject* o) {
    if (o == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

void check_str(PyObject* o, const char* what) {
    if (!PyUnicode_Check(o)) throw py::type_error(std::string(what) + " must be str, not " + Py_TYPE(o)->tp_name);
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(o) < 0) throw py::error_already_set();
#endif
}

// A str's code points, read in place: the threads read them without the interpreter lock, from
// objects that the call holds and that no one can change (a str is immutable).
struct Text {
    int kind = PyUnicode_1BYTE_KIND;
    const void* data = nullptr;
    Py_ssize_t size = 0;
    bool ascii = true;

    Text() = default;
    explicit Text(PyObject* s)
        : kind(PyUnicode_KIND(s)), data(PyUnicode_DATA(s)), size(PyUnicode_GET_LENGTH(s)),
          ascii(PyUnicode_IS_ASCII(s)) {}
};

// json.encoder.encode_basestring_ascii of s without its quotes, as its C form writes it.
void escape_into(std::string& out, const Text& s) {
    static const char hex[] = "0123456789abcdef";
    auto u = [&out](Py_UCS4 c) {
        const char code[6] = {'\\', 'u', hex[(c >> 12) & 15], hex[(c >> 8) & 15], hex[(c >> 4) & 15], hex[c & 15]};
        out.append(code, 6);
    };
    for (Py_ssize_t k = 0; k < s.size; ++k) {
        const Py_UCS4 c = PyUnicode_READ(s.kind, s.data, k);
        if (c >= ' ' && c <= '~' && c != '\\' && c != '"') {
            out += static_cast<char>(c);
            continue;
        }
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c >= 0x10000) {  // a surrogate pair; a lone surrogate is below and written as itself
                    const Py_UCS4 v = c - 0x10000;
                    u(0xd800 | ((v >> 10) & 0x3ff));
                    u(0xdc00 | (v & 0x3ff));
                } else {
                    u(c);
                }
        }
    }
}

template <class Int>
void number_into(std::string& out, Int v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// st_mtime_ns as os.stat makes it, seconds * 10**9 + nanoseconds; false when that leaves a long long.
bool mtime_ns(const Place& p, long long& ns) {
    return !__builtin_mul_overflow(p.sec, 1000000000LL, &ns) && !__builtin_add_overflow(ns, p.nsec, &ns);
}

py::object mtime_object(const Place& p) {
    long long ns;
    if (mtime_ns(p, ns)) return steal(PyLong_FromLongLong(ns));
    const py::object sec = steal(PyLong_FromLongLong(p.sec));
    const py::object billion = steal(PyLong_FromLong(1000000000L));
    const py::object whole = steal(PyNumber_Multiply(sec.ptr(), billion.ptr()));
    const py::object frac = steal(PyLong_FromLong(p.nsec));
    return steal(PyNumber_Add(whole.ptr(), frac.ptr()));
}

// Whether line begins with head (ASCII).
bool starts_with(const Text& line, const std::string& head) {
    if (line.size < static_cast<Py_ssize_t>(head.size())) return false;
    if (line.ascii) return std::memcmp(line.data, head.data(), head.size()) == 0;
    for (size_t k = 0; k < head.size(); ++k)
        if (PyUnicode_READ(line.kind, line.data, k) != static_cast<unsigned char>(head[k])) return false;
    return true;
}

constexpr long kDiffers = -1;

// What the threads read and write: places[j * runs.size() + i] is run i's file of name j.
struct Scan {
    bool suffix = false;
    std::vector<Text> runs, lines;  // lines: those of the leading runs given a str or a span
    std::vector<std::string> quoted_names;
    std::vector<Place> places;
    std::vector<long> heads;            // per line: _run_head's length when the line begins with it, else kDiffers
    std::vector<long long> last_steps;  // per line with its head: its figures' last_step_no
    std::vector<char> has_last_step;    // ... when read there as an integer
};

// The figures' last_step_no of a line after its head (`at`), as _LazyRun.last_step reads it: the
// first "last_step_no" key after the head (the figures hold numbers only), up to the next "}".
// False where it is not a plain integer (json.dumps writes -?[0-9]+), which Python then reads.
bool last_step_of(const Text& line, long at, long long& value) {
    if (!line.ascii || at < 0) return false;
    const std::string_view text(static_cast<const char*>(line.data), static_cast<size_t>(line.size));
    static constexpr std::string_view key = "\"last_step_no\": ";
    const size_t k = text.find(key, static_cast<size_t>(at));
    if (k == std::string_view::npos) return false;
    const size_t close = text.find('}', k);
    if (close == std::string_view::npos) return false;
    std::string_view digits = text.substr(k + key.size(), close - k - key.size());
    const bool negative = !digits.empty() && digits[0] == '-';
    if (negative) digits.remove_prefix(1);
    if (digits.empty() || digits.size() > 18) return false;  // 18 digits fit a long long
    long long v = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    value = negative ? -v : v;
    return true;
}

// _record._run_head(run i's name, its files, their identities) as the record writes it, compared
// with line i; kDiffers also where the text is not known here (a stat that failed, a time
// beyond a long long), which the Python comparison then decides.
long head_of(const Scan& s, size_t i, std::string& head) {
    const size_t n_runs = s.runs.size();
    head = "{\"name\": \"";
    const size_t run_at = head.size();
    escape_into(head, s.runs[i]);
    const std::string run_q = head.substr(run_at);
    head += "\", \"files\": {";
    for (size_t j = 0; j < s.quoted_names.size(); ++j) {
        const Place& p = s.places[j * n_runs + i];
        if (j > 0) head += ", ";
        head += '"';
        head += s.quoted_names[j];
        head += "\": {\"path\": ";
        if (p.ext < 0) {
            head += "null, \"identity\": null}";
            continue;
        }
        long long ns = 0;
        if (p.uncertain || !mtime_ns(p, ns)) return kDiffers;
        head += '"';
        if (s.suffix) {
            head += s.quoted_names[j];
            head += '.';
            head += run_q;
        } else {
            head += run_q;
            head += '/';
            head += s.quoted_names[j];
        }
        head += kExts[p.ext];
        head += "\", \"identity\": {\"size\": ";
        number_into(head, p.size);
        head += ", \"mtime_ns\": ";
        number_into(head, ns);
        head += ", \"dev\": ";
        number_into(head, p.dev);
        head += ", \"ino\": ";
        number_into(head, p.ino);
        head += "}}";
    }
    head += "}, \"figures\": ";
    return starts_with(s.lines[i], head) ? static_cast<long>(head.size()) : kDiffers;
}

// The stats and the heads, runs split among threads in contiguous shares; threads = 0: by the
// cores, a thread for every kPerThread files.
void run_scan(Scan& s, size_t threads) {
    const size_t n_runs = s.runs.size(), n_names = s.quoted_names.size();
    if (n_runs == 0) return;
    if (threads == 0) {
        const size_t cores = std::max(1u, std::thread::hardware_concurrency());
        threads = std::min(cores, s.places.size() / kPerThread);
    }
    threads = std::max<size_t>(1, std::min({threads, n_runs, kMaxThreads}));
    const size_t share = (n_runs + threads - 1) / threads;
    std::atomic<bool> failed{false};
    auto work = [&s, &failed, share, n_runs, n_names](size_t t) {
        try {
            std::string buf, head;
            const size_t end = std::min(n_runs, (t + 1) * share);
            for (size_t i = t * share; i < end; ++i) {
                for (size_t j = 0; j < n_names; ++j) stat_place(s.places[j * n_runs + i], buf);
                if (i < s.lines.size()) {
                    s.heads[i] = head_of(s, i, head);
                    s.has_last_step[i] = last_step_of(s.lines[i], s.heads[i], s.last_steps[i]);
                }
            }
        } catch (...) {  // the strings' memory: told after the join, not out of a thread
            failed.store(true);
        }
    };
    std::vector<std::thread> pool;
    size_t t = 1;
    try {
        for (; t < threads; ++t) pool.emplace_back(work, t);
    } catch (const std::system_error&) {  // no thread to be had: the rest here
        for (; t < threads; ++t) work(t);
    }
    work(0);
    for (std::thread& th : pool) th.join();
    if (failed.load()) throw std::bad_alloc();
}

struct ChainScan {
    py::list found, identities, uncertain, same, last_steps;
};

void set_item(PyObject* dict, PyObject* key, py::object value) {
    if (PyDict_SetItem(dict, key, value.ptr()) < 0) throw py::error_already_set();
}

// A line given as (start, end) in source (ASCII bytes, as the record's file of settled runs is
// written): a Text of its bytes; false where it is not such a span.
bool span_text(PyObject* item, const py::object& source, Text& out) {
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2 || source.is_none()) return false;
    const long long start = PyLong_AsLongLong(PyTuple_GET_ITEM(item, 0));
    const long long end = PyLong_AsLongLong(PyTuple_GET_ITEM(item, 1));
    if (PyErr_Occurred()) throw py::error_already_set();
    const long long size = static_cast<long long>(PyBytes_GET_SIZE(source.ptr()));
    if (start < 0 || end < start || end > size) return false;
    out.kind = PyUnicode_1BYTE_KIND;
    out.data = PyBytes_AS_STRING(source.ptr()) + start;
    out.size = static_cast<Py_ssize_t>(end - start);
    out.ascii = true;
    return true;
}

ChainScan scan_chain(const py::list& runs, const py::list& names, bool suffix, const py::list& lines, size_t threads,
                     const py::object& source) {
    if (!source.is_none() && !PyBytes_Check(source.ptr())) throw py::type_error("source must be bytes or None");
    const size_t n_runs = runs.size(), n_names = names.size();
    Scan s;
    s.suffix = suffix;
    // References of our own: the lists may change while the lock is released.
    std::vector<py::object> run_objs, name_objs, line_objs;
    for (size_t i = 0; i < n_runs; ++i) {
        run_objs.push_back(runs[i]);
        check_str(run_objs.back().ptr(), "a run");
        s.runs.emplace_back(run_objs.back().ptr());
    }
    for (size_t j = 0; j < n_names; ++j) {
        name_objs.push_back(names[j]);
        check_str(name_objs.back().ptr(), "a file name");
        std::string q;
        escape_into(q, Text(name_objs.back().ptr()));
        s.quoted_names.push_back(std::move(q));
    }
    for (size_t i = 0; i < std::min(n_runs, lines.size()); ++i) {
        py::object line = lines[i];
        Text span;
        if (span_text(line.ptr(), source, span)) {
            s.lines.push_back(span);
        } else {
            if (!PyUnicode_Check(line.ptr())) break;  // not a run's line: compared no further
            check_str(line.ptr(), "a line");
            s.lines.emplace_back(line.ptr());
        }
        line_objs.push_back(std::move(line));
    }
    s.heads.assign(s.lines.size(), kDiffers);
    s.last_steps.assign(s.lines.size(), 0);
    s.has_last_step.assign(s.lines.size(), 0);
    // run_file's path, <run>/<name> or <name>.<run>, and os.fsencode of it, name by name: a path
    // that cannot be encoded or holds a NUL raises what os.stat would (and chain_of falls back
    // to its plain form, which raises it where it always did).
    std::vector<py::object> paths(n_names * n_runs), encoded(n_names * n_runs);
    s.places.resize(n_names * n_runs);
    for (size_t j = 0; j < n_names; ++j) {
        const py::object joint = steal(suffix ? PyUnicode_Concat(name_objs[j].ptr(), py::str(".").ptr())
                                              : PyUnicode_Concat(py::str("/").ptr(), name_objs[j].ptr()));
        for (size_t i = 0; i < n_runs; ++i) {
            const size_t k = j * n_runs + i;
            paths[k] = steal(suffix ? PyUnicode_Concat(joint.ptr(), run_objs[i].ptr())
                                    : PyUnicode_Concat(run_objs[i].ptr(), joint.ptr()));
            encoded[k] = steal(PyUnicode_EncodeFSDefault(paths[k].ptr()));
            Place& p = s.places[k];
            p.path = PyBytes_AS_STRING(encoded[k].ptr());
            p.path_size = static_cast<size_t>(PyBytes_GET_SIZE(encoded[k].ptr()));
            if (std::strlen(p.path) != p.path_size) throw py::value_error("embedded null byte");
        }
    }
    {
        py::gil_scoped_release unlocked;
        run_scan(s, threads);
    }

    ChainScan scan;
    const py::str size_key("size"), mtime_key("mtime_ns"), dev_key("dev"), ino_key("ino");
    std::vector<py::object> ext_objs;
    for (const char* e : kExts) ext_objs.push_back(py::str(e));
    py::object dev_obj;  // the files of a chain share a device or a few: the last one's int again
    unsigned long long last_dev = 0;
    for (size_t j = 0; j < n_names; ++j) {
        const py::object found = steal(PyList_New(static_cast<Py_ssize_t>(n_runs)));
        const py::object identities = steal(PyList_New(static_cast<Py_ssize_t>(n_runs)));
        for (size_t i = 0; i < n_runs; ++i) {
            const size_t k = j * n_runs + i;
            const Place& p = s.places[k];
            py::object path = py::none(), identity = py::none();
            if (p.ext == 0) path = std::move(paths[k]);
            if (p.ext > 0) path = steal(PyUnicode_Concat(paths[k].ptr(), ext_objs[p.ext].ptr()));
            if (p.uncertain) {
                scan.uncertain.append(py::make_tuple(j, i));
            } else if (p.ext >= 0) {
                // os.stat gives a device number above LLONG_MAX as this Python version does (signed
                // before 3.9); chain_of's plain form then decides
                if (p.dev > static_cast<unsigned long long>(LLONG_MAX))
                    throw py::value_error("a device number above LLONG_MAX");
                identity = steal(PyDict_New());
                set_item(identity.ptr(), size_key.ptr(), steal(PyLong_FromLongLong(p.size)));
                set_item(identity.ptr(), mtime_key.ptr(), mtime_object(p));
                if (!dev_obj || p.dev != last_dev) {
                    dev_obj = steal(PyLong_FromUnsignedLongLong(p.dev));
                    last_dev = p.dev;
                }
                set_item(identity.ptr(), dev_key.ptr(), dev_obj);
                set_item(identity.ptr(), ino_key.ptr(), steal(PyLong_FromUnsignedLongLong(p.ino)));
            }
            PyList_SET_ITEM(found.ptr(), static_cast<Py_ssize_t>(i), path.release().ptr());
            PyList_SET_ITEM(identities.ptr(), static_cast<Py_ssize_t>(i), identity.release().ptr());
        }
        scan.found.append(found);
        scan.identities.append(identities);
    }
    // The leading runs whose line begins with their head, up to the first that does not.
    for (size_t i = 0; i < s.heads.size() && s.heads[i] != kDiffers; ++i) {
        scan.same.append(s.heads[i]);
        scan.last_steps.append(s.has_last_step[i] ? py::object(py::int_(s.last_steps[i])) : py::object(py::none()));
    }
    return scan;
}

}  // namespace

// (start, end) of every line of data[:size] that ends with a line feed, end at the feed.
py::list line_spans(const py::bytes& data, Py_ssize_t size) {
    const char* p = PyBytes_AS_STRING(data.ptr());
    size = std::max<Py_ssize_t>(0, std::min(size, PyBytes_GET_SIZE(data.ptr())));
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> spans;
    for (Py_ssize_t start = 0; start < size;) {
        const void* lf = std::memchr(p + start, '\n', static_cast<size_t>(size - start));
        if (lf == nullptr) break;
        const Py_ssize_t end = static_cast<const char*>(lf) - p;
        spans.emplace_back(start, end);
        start = end + 1;
    }
    py::list out(spans.size());
    for (size_t i = 0; i < spans.size(); ++i)
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i),
                        py::make_tuple(spans[i].first, spans[i].second).release().ptr());
    return out;
}

void bind_chain_scan(py::module_& m) {
    py::class_<ChainScan>(m, "ChainScan", "What scan_chain found: see its help.")
        .def_readonly("found", &ChainScan::found, "Per name, per run: the path found, or None.")
        .def_readonly("identities", &ChainScan::identities,
                      "Per name, per run: the file's size, mtime_ns, dev, ino as os.stat has them, or None (no "
                      "file, or one whose stat failed).")
        .def_readonly("uncertain", &ChainScan::uncertain,
                      "(name index, run index) of every file found whose stat failed with another error than "
                      "ENOENT or ENOTDIR, in name then run order; its identity is None here.")
        .def_readonly("same", &ChainScan::same,
                      "For the leading runs whose line begins with the text of their name, files and "
                      "identities as the record writes it: that text's length.")
        .def_readonly("last_steps", &ChainScan::last_steps,
                      "For the same runs: the last_step_no of the figures after that text, or None where it "
                      "is not written there as an integer.");

    m.def("scan_chain", &scan_chain,
          "Every run's file of every name: <run>/<name> (<name>.<run> with suffix), else that path with .gz, "
          ".bz2, .xz or .zst, the first that os.stat finds, with its identity; the stats on several threads. "
          "With lines (the record's line of each leading run: a str, or (start, end) in source, ASCII bytes), "
          "how many leading runs are as their lines say.",
          py::arg("runs"), py::arg("names"), py::arg("suffix"), py::arg("lines") = py::list(), py::kw_only(),
          py::arg("threads") = 0, py::arg("source") = py::none());
    m.def("line_spans", &line_spans,
          "(start, end) of every line of data[:size] that ends with a line feed (end: the feed's offset), as "
          "scan_chain's lines take them.",
          py::arg("data"), py::arg("size"));
}

}  // namespace md
