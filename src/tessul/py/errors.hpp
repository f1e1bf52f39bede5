// Turning C++ failures into Python exceptions at the boundary.
#pragma once

#include <Python.h>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include <exception>
#include <new>
#include <string>

#include "tessul/core/error.hpp"
#include "tessul/py/ref.hpp"

namespace tessul::py {

// What a thread being ended under C++ code throws: glibc unwinds a thread that
// pthread_exit or a cancellation ends (as the interpreter does to threads that reach
// for it while it finalises), and that unwinding must go on through every catch (...).
// Other C++ libraries and systems end threads without unwinding, so nothing is thrown.
#if defined(__GLIBCXX__)
using forced_unwind = abi::__forced_unwind;
#else
struct forced_unwind {};
#endif

// The exception raised when an internal assertion fails inside a call from Python.
// It derives directly from BaseException so that `except Exception` does not swallow
// it. Created on first use and kept for the life of the process; not published in
// the module. Returns a borrowed reference, or null with an error set.
PyObject* internal_fault_type() noexcept;

// Sets the internal-fault exception with message; always returns null.
PyObject* set_internal_fault(const char* message) noexcept;

// Raises ValueError with message: throws error_already_set.
[[noreturn]] void throw_value_error(const char* message);

// Sets ValueError or RuntimeError with the error's display text.
void set_tessul_error(const tessul_error& e) noexcept;

// Sets the Python exception for whatever was thrown inside a boundary function:
// error_already_set leaves the current one, bad_alloc becomes MemoryError and any
// other exception the internal fault. Kept out of line and cold.
[[gnu::cold]] void translate_current_exception() noexcept;

// Runs body and maps any escaping C++ exception to a Python one; `on_error` is what
// the C API expects back on failure (null or -1). Every function called by CPython
// goes through this, so no C++ exception ever crosses into the interpreter. The one
// thing let through is the forced unwind with which the interpreter ends a thread
// that tries to re-attach during finalisation; swallowing it would abort.
template <class R, class F>
R guarded(R on_error, F&& body) {
    try {
        return body();
    } catch (forced_unwind&) {
        throw;  // the interpreter is ending this thread (finalisation): let it
    } catch (...) {
        translate_current_exception();
        return on_error;
    }
}

}  // namespace tessul::py
