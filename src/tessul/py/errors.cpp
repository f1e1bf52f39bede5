// Turning C++ failures into Python exceptions at the boundary.
#include "tessul/py/errors.hpp"

#include <atomic>

namespace tessul::py {

PyObject* internal_fault_type() noexcept {
    static std::atomic<PyObject*> cell{nullptr};
    if (PyObject* t = cell.load(std::memory_order_acquire)) return t;
    PyObject* made = PyErr_NewExceptionWithDoc(
        "tessul.InternalFault",
        "An internal assertion of tessul failed. Derives from BaseException so that an\n"
        "ordinary `except Exception` does not hide it.",
        PyExc_BaseException, nullptr);
    if (made == nullptr) return nullptr;
    PyObject* expected = nullptr;
    if (!cell.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
        Py_DECREF(made);
        return expected;
    }
    return made;  // the cell keeps this reference forever
}

void throw_value_error(const char* message) {
    PyErr_SetString(PyExc_ValueError, message);
    throw error_already_set{};
}

PyObject* set_internal_fault(const char* message) noexcept {
    PyObject* type = internal_fault_type();
    if (type != nullptr) PyErr_SetString(type, message);
    return nullptr;
}

void set_tessul_error(const tessul_error& e) noexcept {
    const std::string text = e.display();
    PyErr_SetString(e.is_value_error() ? PyExc_ValueError : PyExc_RuntimeError, text.c_str());
}

void translate_current_exception() noexcept {
    try {
        throw;
    } catch (const error_already_set&) {
        if (!PyErr_Occurred()) set_internal_fault("error reported without a Python exception");
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        set_internal_fault(e.what());
    } catch (...) {
        set_internal_fault("unknown C++ exception");
    }
}

}  // namespace tessul::py
