// Strict argument conversion.
#include "tessul/py/convert.hpp"

#include <exception>

namespace tessul::py {

void throw_arg_error(PyObject* exc_type, const char* arg, const std::string& what) {
    PyErr_Format(exc_type, "argument '%s': %s", arg, what.c_str());
    throw error_already_set{};
}

void rethrow_naming(const char* arg) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_OverflowError)) {
        PyObject* exc = PyErr_GetRaisedException();
        ref text = ref::steal_or_null(PyObject_Str(exc));
        PyObject* type = PyExceptionInstance_Class(exc);
        if (text) {
            PyErr_Format(type, "argument '%s': %U", arg, text.get());
            PyObject* fresh = PyErr_GetRaisedException();
            PyException_SetCause(fresh, exc);  // steals exc
            PyErr_SetRaisedException(fresh);
        } else {
            Py_DECREF(exc);
        }
    }
    throw error_already_set{};
}

namespace {

const char* type_name(PyObject* o) { return Py_TYPE(o)->tp_name; }

std::string got(const char* expected, PyObject* o) {
    return std::string(expected) + ", got " + type_name(o);
}

// Walks a sequence (never a str) item by item, rethrowing item errors under arg.
template <class F>
void for_each_item(PyObject* o, const char* arg, const char* expected, F&& each) {
    if (PyUnicode_Check(o) || !PySequence_Check(o)) {
        throw_arg_error(PyExc_TypeError, arg, got(expected, o));
    }
    ref it = ref::steal_or_null(PyObject_GetIter(o));
    if (!it) rethrow_naming(arg);
    while (ref item = ref::steal_or_null(PyIter_Next(it.get()))) each(item.get());
    if (PyErr_Occurred()) rethrow_naming(arg);
}

}  // namespace

std::uint64_t to_uint(PyObject* o, const char* arg, std::uint64_t max) {
    ref index;
    if (!PyLong_Check(o)) {
        index = ref::steal_or_null(PyNumber_Index(o));
        if (!index) rethrow_naming(arg);
        o = index.get();
    }
    const unsigned long long v = PyLong_AsUnsignedLongLong(o);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) rethrow_naming(arg);
    if (v > max) {
        throw_arg_error(PyExc_OverflowError, arg,
                        std::to_string(v) + " is out of range (0 to " + std::to_string(max) + ")");
    }
    return v;
}

namespace {

// The UTF-8 text of a str. A str that has none (a lone surrogate) raises the
// interpreter's UnicodeEncodeError, its reason naming the argument.
std::string_view utf8_of(PyObject* o, const char* arg) {
    if (!PyUnicode_Check(o)) throw_arg_error(PyExc_TypeError, arg, got("expected str", o));
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(o, &size);
    if (data != nullptr) return std::string_view(data, static_cast<std::size_t>(size));
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw error_already_set{};
    PyObject* exc = PyErr_GetRaisedException();
    Py_ssize_t start = 0, end = 0;
    ref encoding = ref::steal_or_null(PyUnicodeEncodeError_GetEncoding(exc));
    ref reason = ref::steal_or_null(PyUnicodeEncodeError_GetReason(exc));
    if (encoding && reason && PyUnicodeEncodeError_GetStart(exc, &start) == 0 &&
        PyUnicodeEncodeError_GetEnd(exc, &end) == 0) {
        ref named =
            ref::steal_or_null(PyUnicode_FromFormat("%U in argument '%s'", reason.get(), arg));
        ref fresh = named ? ref::steal_or_null(PyObject_CallFunction(PyExc_UnicodeEncodeError,
                                                                     "OOnnO", encoding.get(), o,
                                                                     start, end, named.get()))
                          : ref();
        if (fresh) {
            PyException_SetCause(fresh.get(), exc);  // steals exc
            PyErr_SetRaisedException(fresh.release());
            throw error_already_set{};
        }
        PyErr_Clear();
    }
    PyErr_SetRaisedException(exc);
    throw error_already_set{};
}

}  // namespace

std::string to_string(PyObject* o, const char* arg) {
    const std::string_view text = utf8_of(o, arg);
    // Such a text names something the system takes as a C string (a port, a host, a
    // filter on names), which would end at the NUL: reject it as the interpreter does.
    if (text.find('\0') != std::string_view::npos) {
        throw_arg_error(PyExc_ValueError, arg, "embedded null character");
    }
    return std::string(text);
}

std::string to_data_string(PyObject* o, const char* arg) { return std::string(utf8_of(o, arg)); }

std::optional<std::string> to_optional_string(PyObject* o, const char* arg) {
    if (o == nullptr || o == Py_None) return std::nullopt;
    return to_string(o, arg);
}

bool to_bool(PyObject* o, const char* arg) {
    if (PyBool_Check(o)) return o == Py_True;
    // numpy's boolean scalar is not a bool subclass but is accepted as one.
    const std::string_view name = type_name(o);
    if (name == "numpy.bool" || name == "numpy.bool_") {
        const int truth = PyObject_IsTrue(o);
        if (truth < 0) rethrow_naming(arg);
        return truth != 0;
    }
    throw_arg_error(PyExc_TypeError, arg, got("expected bool", o));
}

byte_string to_bytes(PyObject* o, const char* arg) {
    if (PyBytes_Check(o)) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o));
        return byte_string(p, p + PyBytes_GET_SIZE(o));
    }
    if (PyByteArray_Check(o)) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(o));
        return byte_string(p, p + PyByteArray_GET_SIZE(o));
    }
    byte_string out;
    for_each_item(o, arg, "expected bytes, bytearray or a sequence of ints 0 to 255",
                  [&](PyObject* item) { out.push_back(to_uint<std::uint8_t>(item, arg)); });
    return out;
}

std::optional<byte_string> to_optional_bytes(PyObject* o, const char* arg) {
    if (o == nullptr || o == Py_None) return std::nullopt;
    return to_bytes(o, arg);
}

std::vector<std::uint64_t> to_uint_list(PyObject* o, const char* arg, std::uint64_t max) {
    std::vector<std::uint64_t> out;
    for_each_item(o, arg, "expected a sequence of ints",
                  [&](PyObject* item) { out.push_back(to_uint(item, arg, max)); });
    return out;
}

std::vector<std::string> to_string_list(PyObject* o, const char* arg) {
    std::vector<std::string> out;
    for_each_item(o, arg, "expected a sequence of str",
                  [&](PyObject* item) { out.push_back(to_string(item, arg)); });
    return out;
}

info_map to_info(PyObject* o, const char* arg) {
    info_map out;
    if (o == nullptr || o == Py_None) return out;
    if (!PyDict_Check(o))
        throw_arg_error(PyExc_TypeError, arg, got("expected a dict of str to str", o));
    // Nothing in this walk runs Python code (keys and values are only type-checked and
    // read as UTF-8), so the dict cannot change under it.
    bool failed = false;
    std::exception_ptr escaped;
    Py_BEGIN_CRITICAL_SECTION(o);
    try {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(o, &pos, &key, &value)) {
            if (!PyUnicode_Check(key) || !PyUnicode_Check(value)) {
                PyErr_Format(PyExc_TypeError,
                             "argument '%s': expected a dict of str to str, found an item %s: %s",
                             arg, type_name(key), type_name(value));
                failed = true;
                break;
            }
            out.insert_or_assign(to_data_string(key, arg), to_data_string(value, arg));
        }
    } catch (...) {
        escaped = std::current_exception();
    }
    Py_END_CRITICAL_SECTION();
    if (escaped) std::rethrow_exception(escaped);
    if (failed) throw error_already_set{};
    return out;
}

ref from_utf8(std::string_view text) {
    return ref::steal(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

ref from_bytes(const byte_string& bytes) {
    return ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<Py_ssize_t>(bytes.size())));
}

ref from_info(const info_map& info) {
    ref dict = ref::steal(PyDict_New());
    for (const auto& [k, v] : info) {
        ref key = from_utf8(k);
        ref value = from_utf8(v);
        check(PyDict_SetItem(dict.get(), key.get(), value.get()));
    }
    return dict;
}

ref from_uint(std::uint64_t v) { return ref::steal(PyLong_FromUnsignedLongLong(v)); }
ref from_bool(bool v) { return ref::incref(v ? Py_True : Py_False); }
ref none() { return ref::incref(Py_None); }

}  // namespace tessul::py
