// The module's entry point and exec step: build the shared runtime, then publish the
// classes and local_subnets in their fixed order.
#include <Python.h>

#include "tessul/py/errors.hpp"
#include "tessul/py/run_modes.hpp"
#include "tessul/py/types.hpp"

namespace tessul::py {
namespace {

// Appends name to __all__ (creating it on first use) and sets the attribute.
void publish(PyObject* module, const char* name, PyObject* value) {
    ref all = ref::steal_or_null(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        PyErr_Clear();
        all = ref::steal(PyList_New(0));
        check(PyObject_SetAttrString(module, "__all__", all.get()));
    }
    ref text = ref::steal(PyUnicode_FromString(name));
    check(PyList_Append(all.get(), text.get()));
    check(PyObject_SetAttrString(module, name, value));
}

void publish_type(PyObject* module, PyTypeObject* type) {
    if (type == nullptr) throw error_already_set{};
    ref name = ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__"));
    const char* text = PyUnicode_AsUTF8(name.get());
    if (text == nullptr) throw error_already_set{};
    publish(module, text, reinterpret_cast<PyObject*>(type));
}

int exec_module(PyObject* module) noexcept {
    return guarded(-1, [&] {
        if (!PyModule_Check(module)) {
            PyErr_SetString(PyExc_TypeError, "tessul can only be executed as a module");
            return -1;
        }
        runtime_for(runtime_use::import);  // unless an earlier import (or a run) built it
        publish_type(module, transport_type());
        publish_type(module, device_match_type());
        publish_type(module, cancellation_token_type());
        publish_type(module, serial_discovery_type());
        publish_type(module, usb_discovery_type());
        publish_type(module, tcp_discovery_type());
        ref fn = make_local_subnets_function(module);
        ref fn_name = ref::steal(PyObject_GetAttrString(fn.get(), "__name__"));
        const char* text = PyUnicode_AsUTF8(fn_name.get());
        if (text == nullptr) throw error_already_set{};
        publish(module, text, fn.get());
        return 0;
    });
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "tessul",
    .m_doc = "Python extension module entry point.",
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace
}  // namespace tessul::py

PyMODINIT_FUNC PyInit_tessul() { return PyModuleDef_Init(&tessul::py::definition); }
