// Owned and borrowed Python references.
//
// Ownership rules, for all code under py/:
//  - `ref` owns exactly one strong reference, or none (null). It releases it on
//    destruction. It is made with ref::steal (take over a new reference returned by a
//    C API call) or ref::incref (add a reference to an object we only borrow).
//  - A raw `PyObject*` is always borrowed. Owning raw pointers exist only at the C API
//    boundary, where `release()` hands a new reference back to the interpreter.
//  - Every ref is created and destroyed with the interpreter attached. The one
//    exception is a thread that the interpreter ends while it waits to re-attach
//    during finalisation: the unwind destroys its refs with no thread state, and they
//    leak their reference rather than touch an interpreter that is going away.
#pragma once

#include <Python.h>

#include <utility>

namespace tessul::py {

// Thrown when a Python exception is already set and the caller must return failure.
struct error_already_set {};

class ref {
public:
    ref() noexcept = default;
    ref(const ref& other) noexcept : p_(Py_XNewRef(other.p_)) {}
    ref(ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    ref& operator=(ref other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~ref() {
        if (p_ != nullptr && PyThreadState_GetUnchecked() != nullptr) Py_DECREF(p_);
    }

    // Takes over a new reference; null means a Python error is set and is thrown.
    static ref steal(PyObject* p) {
        if (p == nullptr) throw error_already_set{};
        return ref(p);
    }
    // Takes over a new reference that may be null without an error (e.g. a lookup miss).
    static ref steal_or_null(PyObject* p) noexcept { return ref(p); }
    static ref incref(PyObject* p) noexcept { return ref(Py_XNewRef(p)); }

    [[nodiscard]] PyObject* get() const noexcept { return p_; }
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// Throws if a C API call reported failure through a -1 / null result.
inline void check(int rc) {
    if (rc < 0) throw error_already_set{};
}

}  // namespace tessul::py
