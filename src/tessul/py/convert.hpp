// Strict conversion of Python arguments into native values, and of native values
// back into Python objects. Every failure raises TypeError, OverflowError or
// ValueError whose message begins "argument '<name>': " (a str that cannot be encoded
// raises UnicodeEncodeError naming the argument in its reason).
#pragma once

#include <Python.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessul/core/device_match.hpp"
#include "tessul/py/ref.hpp"

namespace tessul::py {

[[noreturn]] void throw_arg_error(PyObject* exc_type, const char* arg, const std::string& what);

// Re-raises a TypeError or OverflowError already set with the argument's name in front;
// other exceptions (raised by user objects) propagate unchanged.
[[noreturn]] void rethrow_naming(const char* arg);

// An int (or an object with __index__, bools included) within 0..max.
std::uint64_t to_uint(PyObject* o, const char* arg, std::uint64_t max);

template <class T>
T to_uint(PyObject* o, const char* arg) {
    return static_cast<T>(to_uint(o, arg, std::numeric_limits<T>::max()));
}

// None (or an omitted argument) gives nothing; otherwise as to_uint.
template <class T>
std::optional<T> to_optional_uint(PyObject* o, const char* arg) {
    if (o == nullptr || o == Py_None) return std::nullopt;
    return to_uint<T>(o, arg);
}

// A run's shared read-only copy of an optional setting (null when absent).
template <class T>
std::shared_ptr<const T> share(const std::optional<T>& v) {
    return v ? std::make_shared<const T>(*v) : nullptr;
}

// A str, as UTF-8, for a setting: one holding a NUL raises ValueError
// "argument '<name>': embedded null character". A str without a UTF-8 form (a lone
// surrogate) raises UnicodeEncodeError whose reason ends "in argument '<name>'".
std::string to_string(PyObject* o, const char* arg);
std::optional<std::string> to_optional_string(PyObject* o, const char* arg);  // None ok
// As to_string, but NULs are kept: for texts that are data (a match's address, info).
std::string to_data_string(PyObject* o, const char* arg);

// Exactly a bool (or numpy's boolean scalar).
bool to_bool(PyObject* o, const char* arg);

// bytes or bytearray (subclasses too) copied as they are; any other sequence, except
// str, read item by item as integers 0..255.
byte_string to_bytes(PyObject* o, const char* arg);
std::optional<byte_string> to_optional_bytes(PyObject* o, const char* arg);  // None ok

// Any sequence except str, item by item.
std::vector<std::uint64_t> to_uint_list(PyObject* o, const char* arg, std::uint64_t max);
std::vector<std::string> to_string_list(PyObject* o, const char* arg);

// A dict of str to str (None gives an empty map).
info_map to_info(PyObject* o, const char* arg);

// Native to Python; each returns a new reference or throws.
ref from_utf8(std::string_view text);
ref from_bytes(const byte_string& bytes);
ref from_info(const info_map& info);
ref from_uint(std::uint64_t v);
ref from_bool(bool v);
ref none();

}  // namespace tessul::py
