// CancellationToken: a Python handle on a shared cancellation flag.
#include <atomic>
#include <new>

#include "tessul/py/errors.hpp"
#include "tessul/py/set_once.hpp"
#include "tessul/py/types.hpp"

namespace tessul::py {
namespace {

struct token_object {
    PyObject_HEAD
    cancel_flag_ref flag;
};

std::atomic<PyTypeObject*> cell{nullptr};

cancel_flag& flag_of(PyObject* self) { return *reinterpret_cast<token_object*>(self)->flag; }

PyObject* token_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        if (PyTuple_GET_SIZE(args) != 0 || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0)) {
            PyErr_SetString(PyExc_TypeError, "CancellationToken() takes no arguments");
            return nullptr;
        }
        auto flag = std::make_shared<cancel_flag>();
        PyObject* self = type->tp_alloc(type, 0);
        if (self == nullptr) return nullptr;
        new (&reinterpret_cast<token_object*>(self)->flag) cancel_flag_ref(std::move(flag));
        return self;
    });
}

void token_dealloc(PyObject* self) noexcept {
    PyTypeObject* tp = Py_TYPE(self);
    reinterpret_cast<token_object*>(self)->flag.~cancel_flag_ref();
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject* token_cancel(PyObject* self, PyObject*) noexcept {
    flag_of(self).set();
    Py_RETURN_NONE;
}

PyObject* token_is_cancelled(PyObject* self, PyObject*) noexcept {
    return PyBool_FromLong(flag_of(self).is_set());
}

PyObject* token_reset(PyObject* self, PyObject*) noexcept {
    flag_of(self).clear();
    Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"cancel", token_cancel, METH_NOARGS, "cancel($self)\n--\n\nCancel the operation."},
    {"is_cancelled", token_is_cancelled, METH_NOARGS,
     "is_cancelled($self)\n--\n\nCheck if cancellation has been requested."},
    {"reset", token_reset, METH_NOARGS, "reset($self)\n--\n\nReset the token for reuse."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("CancellationToken()\n--\n\n"
                                  "Token that can be used to cancel ongoing discovery operations.")},
    {Py_tp_new, reinterpret_cast<void*>(token_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(token_dealloc)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec spec = {
    .name = "tessul.CancellationToken",
    .basicsize = sizeof(token_object),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = slots,
};

}  // namespace

PyTypeObject* cancellation_token_type() noexcept {
    return set_once(
        cell, [] { return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec)); },
        [](PyTypeObject* loser) { Py_DECREF(loser); });
}

cancel_flag_ref token_flag(PyObject* o) noexcept {
    PyTypeObject* type = cell.load(std::memory_order_acquire);
    if (type == nullptr || !PyObject_TypeCheck(o, type)) return nullptr;
    return reinterpret_cast<token_object*>(o)->flag;
}

}  // namespace tessul::py
