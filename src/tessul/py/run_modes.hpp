// The four ways every discovery class runs: discover, discover_streaming,
// discover_async and watch. A class supplies its pre-run check, its snapshot and its
// source through discovery_ops; everything Python-facing about running it is here.
#pragma once

#include <Python.h>

#include <chrono>
#include <cstdint>

#include "tessul/core/cancel.hpp"
#include "tessul/core/run.hpp"
#include "tessul/core/runtime.hpp"

namespace tessul::py {

struct discovery_ops {
    // Pre-run check and snapshot, with the interpreter held: returns the source bound
    // to a fresh snapshot, or throws error_already_set with the check's exception.
    discovery_source (*prepare)(PyObject* self);
    // The object's cancellation flag, or null when it has none.
    cancel_flag_ref (*token)(PyObject* self);
    // Raised by watch() on an object without a token.
    const char* watch_without_token;
    // watch() interval when interval_ms is None.
    std::uint64_t default_interval_ms;
};

inline constexpr auto wait_slice = std::chrono::milliseconds(50);

// Calls wait(slice) with the interpreter released until it returns true. Between
// slices the interpreter is taken back so that signal handlers run; if one raises
// (KeyboardInterrupt), returns false with that exception set.
//
// Contract: the caller holds the interpreter; wait must not touch Python objects and
// must not throw.
template <class Wait>
bool wait_released(Wait&& wait, std::chrono::milliseconds slice = wait_slice) {
    for (;;) {
        bool done;
        Py_BEGIN_ALLOW_THREADS
        done = wait(slice);
        Py_END_ALLOW_THREADS
        if (done) return true;
        if (PyErr_CheckSignals() < 0) return false;
    }
}

// Runs source on the shared runtime with the interpreter released and returns its
// outcome. Throws error_already_set when a signal handler raised (the run is then
// abandoned) or the run faulted (the internal fault is set).
run_outcome run_to_completion(discovery_source source);

// Raises a run's error as its Python exception.
[[noreturn]] void raise_error(const tessul_error& e);

// Calls callback with a new DeviceMatch equal to m; throws if it raises.
void call(PyObject* callback, const device_match& m);

// Streaming for sources that hand over their whole list at once: run to completion,
// then call the callback for each match in order; returns the list.
PyObject* run_discover_then_call(PyObject* self, const discovery_ops& ops, PyObject* callback);

// The shared runtime, built on first use if no import built it. A failure to build
// it is an internal fault (thrown as error_already_set).
runtime& shared_runtime();

// Each returns a new reference, or null with an exception set. They release the
// interpreter while they wait and take it back to build objects, call callbacks and
// let signal handlers run (Ctrl+C ends a blocking call within about 50 ms).
PyObject* run_discover(PyObject* self, const discovery_ops& ops);
PyObject* run_discover_streaming(PyObject* self, const discovery_ops& ops, PyObject* callback);
PyObject* run_discover_async(PyObject* self, const discovery_ops& ops);
PyObject* run_watch(PyObject* self, const discovery_ops& ops, PyObject* on_added,
                    PyObject* on_removed, PyObject* interval_ms);

// The same four as METH_NOARGS / METH_VARARGS|METH_KEYWORDS entry points, for a
// class's method table. Ops is a static discovery_ops of the class. Not noexcept:
// they wait with the interpreter released, and a thread that re-attaches while the
// interpreter finalises is ended by a forced unwind that must pass through them
// (every other exception is turned into a Python one inside).
template <const discovery_ops& Ops>
struct run_methods {
    static PyObject* discover(PyObject* self, PyObject*) { return run_discover(self, Ops); }
    static PyObject* discover_async(PyObject* self, PyObject*) {
        return run_discover_async(self, Ops);
    }
    static PyObject* discover_streaming(PyObject* self, PyObject* args, PyObject* kwargs) {
        static const char* names[] = {"callback", nullptr};
        PyObject* callback = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:discover_streaming",
                                         const_cast<char**>(names), &callback)) {
            return nullptr;
        }
        return run_discover_streaming(self, Ops, callback);
    }
    static PyObject* watch(PyObject* self, PyObject* args, PyObject* kwargs) {
        static const char* names[] = {"on_added", "on_removed", "interval_ms", nullptr};
        PyObject *on_added = nullptr, *on_removed = nullptr, *interval = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:watch", const_cast<char**>(names),
                                         &on_added, &on_removed, &interval)) {
            return nullptr;
        }
        return run_watch(self, Ops, on_added, on_removed, interval);
    }
};

}  // namespace tessul::py
