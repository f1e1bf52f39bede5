// Python objects that carry one native C++ value, and the set-once cells of their
// heap types.
#pragma once

#include <Python.h>

#include <atomic>
#include <new>
#include <utility>

#include "tessul/py/ref.hpp"
#include "tessul/py/set_once.hpp"

namespace tessul::py {

// The layout of every class here: the object header, then one native value. The value
// is constructed after tp_alloc and destroyed in the dealloc below.
template <class T>
struct boxed {
    PyObject_HEAD T value;
};

template <class T>
T& unbox(PyObject* self) noexcept {
    return reinterpret_cast<boxed<T>*>(self)->value;
}

// Allocates an instance of type holding value; throws error_already_set on failure.
template <class T>
PyObject* box(PyTypeObject* type, T value) {
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) throw error_already_set{};
    new (&unbox<T>(self)) T(std::move(value));
    return self;
}

// tp_dealloc for boxed<T>: destroy the value, free the object, drop the heap type's
// reference (CPython's order for heap types; subclasses' deallocs call this one).
template <class T>
void dealloc_boxed(PyObject* self) noexcept {
    PyTypeObject* tp = Py_TYPE(self);
    unbox<T>(self).~T();
    tp->tp_free(self);
    Py_DECREF(tp);
}

// The type made from spec, created on first use and kept for the life of the process.
// Returns null with a Python error set if it cannot be made.
inline PyTypeObject* type_from_spec(std::atomic<PyTypeObject*>& cell, PyType_Spec& spec) noexcept {
    return set_once(
        cell, [&] { return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec)); },
        [](PyTypeObject* loser) { Py_DECREF(loser); });
}

}  // namespace tessul::py
