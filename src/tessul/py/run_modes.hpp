// The four ways every discovery class runs: discover, discover_streaming,
// discover_async and watch. A class supplies its pre-run check and its source (bound
// to the object's configuration) through discovery_ops, which discovery_class.hpp
// makes from the class's description; everything Python-facing about running it is
// here.
#pragma once

#include <Python.h>

#include <chrono>
#include <cstdint>

#include "tessul/core/cancel.hpp"
#include "tessul/core/run.hpp"
#include "tessul/core/runtime.hpp"

namespace tessul::py {

// How discover_streaming delivers: through a channel while the source runs, or (for
// a source that hands over its whole list at once) after the run, match by match.
enum class streaming_mode { channel, after_list };

// A watch of a class's own, given the call's converted arguments; returns a new
// reference or null with an exception set.
using watch_function = PyObject* (*)(PyObject * self, PyObject* on_added, PyObject* on_removed,
                                     PyObject* interval_ms);

struct discovery_ops {
    // The pre-run check, with the interpreter held: returns the source bound to the
    // object's configuration, or throws error_already_set with the check's exception.
    discovery_source (*prepare)(PyObject* self);
    // The object's cancellation flag, or null when it has none.
    cancel_flag_ref (*token)(PyObject* self);
    // Raised by watch() on an object without a token.
    const char* watch_without_token;
    // watch() interval when interval_ms is None.
    std::uint64_t default_interval_ms;
    streaming_mode streaming = streaming_mode::channel;
    // Null: the polling watch below.
    watch_function watch = nullptr;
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

// Who asks for a runtime; it says which runtime, and how a failure to build it is told.
enum class runtime_use {
    // The module's exec step builds the shared runtime: RuntimeError with the system's
    // text, or the internal fault "Worker threads cannot be set to 0".
    import,
    // Blocking, streaming and watch runs: the shared runtime, built here if no import
    // built it; a failure is the internal fault "the shared runtime could not be built
    // with <n> worker threads: <text>".
    run,
    // discover_async: the asyncio bridge's own runtime, built on the first call; a
    // failure is the internal fault "the asyncio bridge's runtime could not be built:
    // <text>".
    async_run,
};

// The one way the extension reaches a runtime. An unreadable TESSUL_WORKER_THREADS met
// while building the shared runtime is logged. Throws error_already_set on failure.
runtime& runtime_for(runtime_use use);

// Each returns a new reference, or null with an exception set. They release the
// interpreter while they wait and take it back to build objects, call callbacks and
// let signal handlers run (Ctrl+C ends a blocking call within about 50 ms).
// run_discover_streaming and run_watch follow the class's streaming mode and watch.
PyObject* run_discover(PyObject* self, const discovery_ops& ops);
PyObject* run_discover_streaming(PyObject* self, const discovery_ops& ops, PyObject* callback);
PyObject* run_discover_async(PyObject* self, const discovery_ops& ops);
PyObject* run_watch(PyObject* self, const discovery_ops& ops, PyObject* on_added,
                    PyObject* on_removed, PyObject* interval_ms);

}  // namespace tessul::py
