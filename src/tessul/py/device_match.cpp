// DeviceMatch: the immutable result record as a Python class.
#include <atomic>
#include <new>

#include "tessul/core/bus_params.hpp"
#include "tessul/py/boxed.hpp"
#include "tessul/py/convert.hpp"
#include "tessul/py/errors.hpp"
#include "tessul/py/types.hpp"

namespace tessul::py {
namespace {

std::atomic<PyTypeObject*> cell{nullptr};

const device_match& value_of(PyObject* self) { return unbox<device_match>(self); }

// Converts the four constructor arguments (response and info may be null) and
// builds the object.
PyObject* construct(PyTypeObject* type, PyObject* kind, PyObject* address, PyObject* response,
                    PyObject* info) {
    device_match m;
    auto kind_value = unwrap_transport(kind);
    if (!kind_value) {
        if (PyErr_Occurred()) throw error_already_set{};
        throw_arg_error(PyExc_TypeError, "transport",
                        std::string("expected a Transport member, got ") + Py_TYPE(kind)->tp_name);
    }
    m.kind = *kind_value;
    m.address = to_data_string(address, "address");
    m.response = to_optional_bytes(response, "response");
    m.info = to_info(info, "info");
    return box(type, std::move(m));
}

constexpr const char* arg_names[] = {"transport", "address", "response", "info"};

PyObject* match_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        static const char* names[] = {"transport", "address", "response", "info", nullptr};
        PyObject *kind = nullptr, *address = nullptr, *response = nullptr, *info = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OO:DeviceMatch",
                                         const_cast<char**>(names), &kind, &address, &response,
                                         &info)) {
            return nullptr;
        }
        return construct(type, kind, address, response, info);
    });
}

// The fast path of DeviceMatch(...): arguments arrive as a vector, without the
// tuple and dict that tp_new needs. Messages follow the interpreter's own.
PyObject* match_vectorcall(PyObject* type, PyObject* const* args, std::size_t nargsf,
                           PyObject* kwnames) noexcept {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        if (nargs > 4) {
            PyErr_Format(PyExc_TypeError, "DeviceMatch() takes at most 4 arguments (%zd given)",
                         nargs);
            return nullptr;
        }
        PyObject* values[4] = {nullptr, nullptr, nullptr, nullptr};
        for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = args[i];
        const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* name = PyTuple_GET_ITEM(kwnames, k);
            int slot = -1;
            for (int j = 0; j < 4 && slot < 0; ++j) {
                if (PyUnicode_CompareWithASCIIString(name, arg_names[j]) == 0) slot = j;
            }
            if (slot < 0) {
                PyErr_Format(PyExc_TypeError,
                             "DeviceMatch() got an unexpected keyword argument '%U'", name);
                return nullptr;
            }
            if (values[slot] != nullptr) {
                PyErr_Format(PyExc_TypeError,
                             "argument for DeviceMatch() given by name ('%U') and position (%d)",
                             name, slot + 1);
                return nullptr;
            }
            values[slot] = args[nargs + k];
        }
        for (int j = 0; j < 2; ++j) {
            if (values[j] == nullptr) {
                PyErr_Format(PyExc_TypeError,
                             "DeviceMatch() missing required argument '%s' (pos %d)", arg_names[j],
                             j + 1);
                return nullptr;
            }
        }
        return construct(reinterpret_cast<PyTypeObject*>(type), values[0], values[1], values[2],
                         values[3]);
    });
}

PyObject* match_repr(PyObject* self) noexcept {
    return guarded<PyObject*>(nullptr,
                              [&] { return from_utf8(match_repr(value_of(self))).release(); });
}

Py_hash_t match_hash(PyObject* self) noexcept {
    return static_cast<Py_hash_t>(tessul::match_hash(value_of(self)));
}

PyObject* match_richcompare(PyObject* self, PyObject* other, int op) noexcept {
    const device_match* rhs = unwrap_match(other);
    if (rhs == nullptr) Py_RETURN_NOTIMPLEMENTED;
    const device_match& lhs = value_of(self);
    switch (op) {
        case Py_EQ: return PyBool_FromLong(lhs == *rhs);
        case Py_NE: return PyBool_FromLong(!(lhs == *rhs));
        case Py_LT: return PyBool_FromLong(address_less(lhs, *rhs));
        default: Py_RETURN_NOTIMPLEMENTED;
    }
}

template <class T>
PyObject* optional_uint(std::optional<T> v) {
    if (!v) Py_RETURN_NONE;
    return PyLong_FromUnsignedLongLong(*v);
}

PyObject* get_transport(PyObject* self, void*) noexcept {
    return Py_NewRef(transport_member(value_of(self).kind));
}
PyObject* get_address(PyObject* self, void*) noexcept {
    return guarded<PyObject*>(nullptr, [&] { return from_utf8(value_of(self).address).release(); });
}
PyObject* get_response(PyObject* self, void*) noexcept {
    return guarded<PyObject*>(nullptr, [&] {
        const auto& r = value_of(self).response;
        return r ? from_bytes(*r).release() : none().release();
    });
}
PyObject* get_info(PyObject* self, void*) noexcept {
    return guarded<PyObject*>(nullptr, [&] { return from_info(value_of(self).info).release(); });
}
PyObject* get_baud_rate(PyObject* self, void*) noexcept {
    return optional_uint(baud_rate(value_of(self)));
}
PyObject* get_host(PyObject* self, void*) noexcept {
    return guarded<PyObject*>(nullptr, [&] {
        auto host = tcp_host(value_of(self));
        return host ? from_utf8(*host).release() : none().release();
    });
}
PyObject* get_port(PyObject* self, void*) noexcept {
    return optional_uint(tcp_port(value_of(self)));
}
PyObject* get_vendor_id(PyObject* self, void*) noexcept {
    return optional_uint(usb_vendor_id(value_of(self)));
}
PyObject* get_product_id(PyObject* self, void*) noexcept {
    return optional_uint(usb_product_id(value_of(self)));
}
PyObject* get_is_hid(PyObject* self, void*) noexcept {
    return PyBool_FromLong(is_hid(value_of(self)));
}

PyObject* match_bus_params(PyObject* self, PyObject*) noexcept {
    return guarded<PyObject*>(nullptr, [&] {
        ref dict = ref::steal(PyDict_New());
        for (const auto& [key, value] : bus_params(value_of(self))) {
            ref v = std::holds_alternative<std::string>(value)
                        ? from_utf8(std::get<std::string>(value))
                        : from_uint(std::get<std::uint64_t>(value));
            check(PyDict_SetItemString(dict.get(), std::string(key).c_str(), v.get()));
        }
        return dict.release();
    });
}

PyGetSetDef getset[] = {
    {"transport", get_transport, nullptr, "Transport layer that found this device.", nullptr},
    {"address", get_address, nullptr, "Human-readable address: port path, `VID:PID`, or `IP:port`.",
     nullptr},
    {"response", get_response, nullptr, "Raw bytes returned by the device.", nullptr},
    {"info", get_info, nullptr,
     "Transport-specific metadata (baud rate, firmware response, hostname, \xe2\x80\xa6).",
     nullptr},
    {"baud_rate", get_baud_rate, nullptr,
     "For Serial transport: baud rate confirmed during discovery.", nullptr},
    {"host", get_host, nullptr,
     "For TCP transport: hostname or IP address part of the connection address.", nullptr},
    {"port", get_port, nullptr, "For TCP transport: port number part of the connection address.",
     nullptr},
    {"vendor_id", get_vendor_id, nullptr, "For USB transport: vendor ID as an integer.", nullptr},
    {"product_id", get_product_id, nullptr, "For USB transport: product ID as an integer.",
     nullptr},
    {"is_hid", get_is_hid, nullptr,
     "For USB transport: True if the device reports HID class (0x03) at the device level.\n\n"
     "Note: devices that report HID only at the interface level will return False.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Pickling and copying: the class called with the four fields gives an equal match
// (same hash in any process, as the hash depends on the fields alone).
PyObject* match_reduce(PyObject* self, PyObject*) noexcept {
    return guarded<PyObject*>(nullptr, [&] {
        const device_match& m = value_of(self);
        ref response = m.response ? from_bytes(*m.response) : none();
        ref info = from_info(m.info);
        ref address = from_utf8(m.address);
        ref args = ref::steal(
            PyTuple_Pack(4, transport_member(m.kind), address.get(), response.get(), info.get()));
        return PyTuple_Pack(2, reinterpret_cast<PyObject*>(Py_TYPE(self)), args.get());
    });
}

PyMethodDef methods[] = {
    {"__reduce__", match_reduce, METH_NOARGS,
     "__reduce__($self)\n--\n\nReturn the class and the four fields, for pickle and copy."},
    {"bus_params", match_bus_params, METH_NOARGS,
     "bus_params($self)\n--\n\n"
     "Return the keyword arguments for the bus library's factory function that opens "
     "this device."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc,
     const_cast<char*>("DeviceMatch(transport, address, response=None, info=None)\n--\n\n"
                       "A device found during discovery.")},
    {Py_tp_new, reinterpret_cast<void*>(match_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<device_match>)},
    {Py_tp_repr, reinterpret_cast<void*>(match_repr)},
    {Py_tp_hash, reinterpret_cast<void*>(match_hash)},
    {Py_tp_richcompare, reinterpret_cast<void*>(match_richcompare)},
    {Py_tp_getset, getset},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec spec = {
    .name = "tessul.DeviceMatch",
    .basicsize = sizeof(boxed<device_match>),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT,  // immutable once __match_args__ is in place
    .slots = slots,
};

// Positional class patterns (`case DeviceMatch(Transport.Tcp, address):`) bind the
// fields in constructor order.
PyTypeObject* make_type() noexcept {
    auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    if (type == nullptr) return nullptr;
    // Calls of the class go straight to the vector entry (no slot for it in this
    // interpreter's type specs).
    type->tp_vectorcall = match_vectorcall;
    PyObject* names =
        Py_BuildValue("(ssss)", arg_names[0], arg_names[1], arg_names[2], arg_names[3]);
    if (names == nullptr ||
        PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), "__match_args__", names) < 0) {
        Py_XDECREF(names);
        Py_DECREF(type);
        return nullptr;
    }
    Py_DECREF(names);
    type->tp_flags |= Py_TPFLAGS_IMMUTABLETYPE;
    PyType_Modified(type);
    return type;
}

}  // namespace

PyTypeObject* device_match_type() noexcept {
    return set_once(cell, make_type, [](PyTypeObject* loser) { Py_DECREF(loser); });
}

const device_match* unwrap_match(PyObject* o) noexcept {
    PyTypeObject* type = cell.load(std::memory_order_acquire);
    if (type == nullptr || Py_TYPE(o) != type) return nullptr;
    return &value_of(o);
}

ref wrap_match(device_match value) {
    PyTypeObject* type = device_match_type();
    if (type == nullptr) throw error_already_set{};
    return ref::steal(box(type, std::move(value)));
}

ref wrap_matches(const std::vector<device_match>& values) {
    ref list = ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), wrap_match(values[i]).release());
    }
    return list;
}

}  // namespace tessul::py
