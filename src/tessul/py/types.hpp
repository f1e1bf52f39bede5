// The Python classes and function of the module, each created once per process.
#pragma once

#include <Python.h>

#include <optional>
#include <vector>

#include "tessul/core/cancel.hpp"
#include "tessul/core/device_match.hpp"
#include "tessul/py/ref.hpp"

namespace tessul::py {

// Each returns a borrowed reference, creating the type on first use; null with a
// Python error set if it cannot be made.
PyTypeObject* transport_type() noexcept;
PyTypeObject* device_match_type() noexcept;
PyTypeObject* cancellation_token_type() noexcept;
PyTypeObject* serial_discovery_type() noexcept;
PyTypeObject* usb_discovery_type() noexcept;
PyTypeObject* tcp_discovery_type() noexcept;

// The member's value when o is a Transport member; nothing otherwise (with an error
// set only if the type itself could not be made).
std::optional<transport> unwrap_transport(PyObject* o) noexcept;

// The singleton object of a Transport member (borrowed); the type must exist.
PyObject* transport_member(transport t) noexcept;

// A new DeviceMatch object holding value.
ref wrap_match(device_match value);
// A new list of DeviceMatch objects.
ref wrap_matches(const std::vector<device_match>& values);

// The native value of a DeviceMatch object, or null when o is not one.
const device_match* unwrap_match(PyObject* o) noexcept;

// The flag of a CancellationToken (or subclass) object, or null when o is not one.
cancel_flag_ref token_flag(PyObject* o) noexcept;

// A `cancellation_token` argument: None or omitted gives null; anything but a token
// raises TypeError naming the argument.
cancel_flag_ref to_optional_token(PyObject* o, const char* arg);

// The module-level local_subnets function (a new reference).
ref make_local_subnets_function(PyObject* module);

}  // namespace tessul::py
