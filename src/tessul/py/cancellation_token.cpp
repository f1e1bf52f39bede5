// CancellationToken: a Python handle on a shared cancellation flag.
#include <atomic>

#include "tessul/py/boxed.hpp"
#include "tessul/py/convert.hpp"
#include "tessul/py/errors.hpp"
#include "tessul/py/types.hpp"

namespace tessul::py {
namespace {

std::atomic<PyTypeObject*> cell{nullptr};

cancel_flag& flag_of(PyObject* self) { return *unbox<cancel_flag_ref>(self); }

PyObject* token_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        if (PyTuple_GET_SIZE(args) != 0 || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0)) {
            PyErr_SetString(PyExc_TypeError, "CancellationToken() takes no arguments");
            return nullptr;
        }
        return box(type, std::make_shared<cancel_flag>());
    });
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
    {Py_tp_doc,
     const_cast<char*>("CancellationToken()\n--\n\n"
                       "Token that can be used to cancel ongoing discovery operations.")},
    {Py_tp_new, reinterpret_cast<void*>(token_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<cancel_flag_ref>)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec spec = {
    .name = "tessul.CancellationToken",
    .basicsize = sizeof(boxed<cancel_flag_ref>),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = slots,
};

}  // namespace

PyTypeObject* cancellation_token_type() noexcept { return type_from_spec(cell, spec); }

cancel_flag_ref token_flag(PyObject* o) noexcept {
    PyTypeObject* type = cell.load(std::memory_order_acquire);
    if (type == nullptr || !PyObject_TypeCheck(o, type)) return nullptr;
    return unbox<cancel_flag_ref>(o);
}

cancel_flag_ref to_optional_token(PyObject* o, const char* arg) {
    if (o == nullptr || o == Py_None) return nullptr;
    cancel_flag_ref flag = token_flag(o);
    if (!flag) {
        throw_arg_error(PyExc_TypeError, arg,
                        std::string("expected a CancellationToken, got ") + Py_TYPE(o)->tp_name);
    }
    return flag;
}

}  // namespace tessul::py
