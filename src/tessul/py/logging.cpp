// The module's one diagnostic event, sent through Python's logging.
#include "tessul/py/logging.hpp"

#include "tessul/py/convert.hpp"
#include "tessul/py/errors.hpp"

namespace tessul::py {

void log_worker_count_diagnostic(const worker_count_diagnostic& d) noexcept {
    PyObject* pending = PyErr_GetRaisedException();  // keep any error of the caller
    try {
        ref logging = ref::steal(PyImport_ImportModule("logging"));
        ref logger =
            ref::steal(PyObject_CallMethod(logging.get(), "getLogger", "s", runtime_logger));
        ref debug_level = ref::steal(PyObject_GetAttrString(logging.get(), "DEBUG"));
        ref enabled =
            ref::steal(PyObject_CallMethod(logger.get(), "isEnabledFor", "O", debug_level.get()));
        if (PyObject_IsTrue(enabled.get()) == 1) {
            ref extra = ref::steal(PyDict_New());
            check(PyDict_SetItemString(extra.get(), "value", from_utf8(d.value).get()));
            check(PyDict_SetItemString(extra.get(), "error", from_utf8(d.error).get()));
            check(PyDict_SetItemString(extra.get(), "target", from_utf8("tessul::runtime").get()));
            ref debug = ref::steal(PyObject_GetAttrString(logger.get(), "debug"));
            ref args = ref::steal(Py_BuildValue(
                "(s)", "TESSUL_WORKER_THREADS is set but could not be parsed; using default"));
            ref kwargs = ref::steal(PyDict_New());
            check(PyDict_SetItemString(kwargs.get(), "extra", extra.get()));
            ref done = ref::steal(PyObject_Call(debug.get(), args.get(), kwargs.get()));
        }
    } catch (...) {
    }
    PyErr_Clear();
    PyErr_SetRaisedException(pending);
}

}  // namespace tessul::py
