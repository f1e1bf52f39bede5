// Transport: an enumeration with three singleton members and integer comparisons.
#include <array>
#include <atomic>

#include "tessul/py/boxed.hpp"
#include "tessul/py/convert.hpp"
#include "tessul/py/errors.hpp"
#include "tessul/py/set_once.hpp"
#include "tessul/py/types.hpp"

namespace tessul::py {
namespace {

struct transport_class {
    PyTypeObject* type;
    std::array<PyObject*, 3> members;
};

std::atomic<transport_class*> cell{nullptr};

transport value_of(PyObject* self) { return unbox<transport>(self); }

PyObject* transport_repr(PyObject* self) noexcept {
    return guarded<PyObject*>(nullptr, [&] {
        std::string text = "Transport.";
        text += transport_name(value_of(self));
        return from_utf8(text).release();
    });
}

PyObject* transport_int(PyObject* self) noexcept {
    return PyLong_FromLong(static_cast<long>(value_of(self)));
}

PyObject* transport_richcompare(PyObject* self, PyObject* other, int op) noexcept {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    long mine = static_cast<long>(value_of(self));
    if (Py_TYPE(other) == Py_TYPE(self)) {
        const bool eq = mine == static_cast<long>(value_of(other));
        return PyBool_FromLong(op == Py_EQ ? eq : !eq);
    }
    // Anything that does not convert to an integer (no __index__, or an __index__ that
    // raises) compares as NotImplemented; only non-Exception errors such as
    // KeyboardInterrupt propagate.
    PyObject* index = PyNumber_Index(other);
    if (index == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
        PyErr_Clear();
        Py_RETURN_NOTIMPLEMENTED;
    }
    PyObject* own = PyLong_FromLong(mine);
    PyObject* result = own ? PyObject_RichCompare(own, index, op) : nullptr;
    Py_XDECREF(own);
    Py_DECREF(index);
    return result;
}

// Pickling and copying: a member is stored by its qualified name (the module is the
// class's), so it loads as the very same singleton, and copies are the member itself.
PyObject* transport_reduce(PyObject* self, PyObject*) noexcept {
    return guarded<PyObject*>(nullptr, [&] {
        std::string name = "Transport.";
        name += transport_name(value_of(self));
        return from_utf8(name).release();
    });
}

PyMethodDef methods[] = {
    {"__reduce__", transport_reduce, METH_NOARGS,
     "__reduce__($self)\n--\n\nReturn the member's qualified name, for pickle and copy."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_methods, methods},
    {Py_tp_doc, const_cast<char*>("Which physical transport was used to discover the device.")},
    {Py_tp_repr, reinterpret_cast<void*>(transport_repr)},
    {Py_tp_str, reinterpret_cast<void*>(transport_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(transport_richcompare)},
    {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
    {Py_nb_int, reinterpret_cast<void*>(transport_int)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<transport>)},
    {0, nullptr},
};

PyType_Spec spec = {
    .name = "tessul.Transport",
    .basicsize = sizeof(boxed<transport>),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = slots,
};

transport_class* make_class() noexcept {
    auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    if (type == nullptr) return nullptr;
    auto* cls = new (std::nothrow) transport_class{type, {}};
    if (cls == nullptr) {
        Py_DECREF(type);
        PyErr_NoMemory();
        return nullptr;
    }
    for (transport t : {transport::serial, transport::usb, transport::tcp}) {
        PyObject* member = type->tp_alloc(type, 0);
        if (member == nullptr) return nullptr;  // leaks a partial class; only under MemoryError
        unbox<transport>(member) = t;
        const std::string name(transport_name(t));
        if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), name.c_str(), member) < 0) {
            return nullptr;
        }
        cls->members[static_cast<std::size_t>(t)] = member;
    }
    // Members are in place: from now on the class cannot be changed from Python.
    type->tp_flags |= Py_TPFLAGS_IMMUTABLETYPE;
    PyType_Modified(type);
    return cls;
}

transport_class* get_class() noexcept {
    return set_once(cell, make_class, [](transport_class* loser) {
        for (PyObject* m : loser->members) Py_XDECREF(m);
        Py_DECREF(loser->type);
        delete loser;
    });
}

}  // namespace

PyTypeObject* transport_type() noexcept {
    transport_class* cls = get_class();
    return cls ? cls->type : nullptr;
}

std::optional<transport> unwrap_transport(PyObject* o) noexcept {
    PyTypeObject* type = transport_type();
    if (type == nullptr || Py_TYPE(o) != type) return std::nullopt;
    return value_of(o);
}

PyObject* transport_member(transport t) noexcept {
    return cell.load(std::memory_order_acquire)->members[static_cast<std::size_t>(t)];
}

}  // namespace tessul::py
