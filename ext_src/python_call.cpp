// The interpreter's side of python_call.hpp: the lock, signals, sys.stdout / sys.stderr and
// the Python exception each failure becomes.
// Invariant: every Python API call here runs with the interpreter lock held.
#include "python_call.hpp"

#include <pybind11/pybind11.h>

#include <cerrno>

#include <pythread.h>

namespace py = pybind11;

namespace md {

// Each thread has its own slot: run_call empties it before the body and, if an exception it has no
// handler for escapes, raises the stored failure instead.
thread_local std::unique_ptr<OsFailure> t_late_write_failure;

void Interp::check_signals() {
    now(last_);
    // Tested before the main-thread return, so a call on another thread can be cancelled too.
    if (cancel_ && cancel_->load(std::memory_order_relaxed)) throw Cancelled();
    // Python runs signal handlers only on its main thread, so other threads skip the cost of
    // taking the lock.
    if (!main_thread_) return;
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) throw PyErrPending();
}

void Interp::write(const char* stream_name, const std::string& text) {
    py::gil_scoped_acquire gil;
    try {
        py::object stream = py::module_::import("sys").attr(stream_name);
        if (stream.is_none()) return;
        PyObject* s = PyUnicode_DecodeUTF8(text.data(), py::ssize_t(text.size()), "replace");
        if (!s) throw py::error_already_set();
        stream.attr("write")(py::reinterpret_steal<py::str>(s));
        stream.attr("flush")();
    } catch (py::error_already_set& e) {
        // Puts the exception back in the thread's error indicator, where run_call picks it up
        // after PyErrPending has unwound the body.
        e.restore();
        throw PyErrPending();
    }
}

namespace {

bool on_main_thread() {
    py::object main = py::module_::import("threading").attr("main_thread")();
    return main.attr("ident").cast<unsigned long>() == PyThread_get_thread_ident();
}

void set_os_error(const OsFailure& f) {
    PyObject* name = PyUnicode_DecodeFSDefaultAndSize(f.path.data(), py::ssize_t(f.path.size()));
    if (!name) return;  // the decoding error is set instead
    if (f.err != 0) {
        // Set after the path is decoded, since that could change errno; Python picks the subclass
        // from it, so ENOENT raises FileNotFoundError.
        errno = f.err;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name);
    } else {
        PyObject* message = PyUnicode_DecodeUTF8(f.message.data(), py::ssize_t(f.message.size()), "replace");
        // With no errno, None takes its place so that the path still lands in the exception's
        // filename. If a step fails, its own error stays set.
        PyObject* e = message ? PyObject_CallFunctionObjArgs(PyExc_OSError, Py_None, message, name, nullptr) : nullptr;
        if (e) PyErr_SetObject(PyExc_OSError, e);
        Py_XDECREF(e);
        Py_XDECREF(message);
    }
    Py_DECREF(name);
}

}  // namespace

void guarded(const std::function<void()>& body) {
    try {
        body();
    } catch (const ValueFailure& v) {
        // Bytes that are not UTF-8 survive as lone surrogates: 0xFF becomes U+DCFF.
        PyObject* text = PyUnicode_DecodeUTF8(v.message.data(), py::ssize_t(v.message.size()), "surrogateescape");
        if (text) {
            PyErr_SetObject(PyExc_ValueError, text);
            Py_DECREF(text);
        }
        throw py::error_already_set();
    }
}

void run_call(const std::function<void(Interp&)>& body, const std::atomic<bool>* cancel) {
    // Calls Python, so it must come before the lock is released.
    const bool main_thread = on_main_thread();
    t_late_write_failure.reset();
    try {
        // Declared first, so destroyed last: unwinding retakes the lock before a handler below
        // touches Python.
        py::gil_scoped_release nogil;
        LocaleScope c_locale;
        Interp interp(main_thread, cancel);
        body(interp);
    } catch (const OsFailure& f) {
        set_os_error(f);
        throw py::error_already_set();
    } catch (const PyErrPending&) {
        throw py::error_already_set();
    } catch (const Cancelled&) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw py::error_already_set();
    } catch (...) {
        if (!t_late_write_failure) throw;
        const std::unique_ptr<OsFailure> f = std::move(t_late_write_failure);
        set_os_error(*f);
        throw py::error_already_set();
    }
}

}  // namespace md
