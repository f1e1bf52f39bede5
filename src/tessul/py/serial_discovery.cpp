// SerialDiscovery: configuration, run check and snapshot, and the four run modes.
#include <atomic>

#include "tessul/py/boxed.hpp"
#include "tessul/py/convert.hpp"
#include "tessul/py/errors.hpp"
#include "tessul/py/run_modes.hpp"
#include "tessul/py/types.hpp"
#include "tessul/core/time.hpp"
#include "tessul/serial/discovery.hpp"

namespace tessul::py {
namespace {

// The fifteen constructor values, converted once and never changed.
struct serial_settings {
    std::optional<byte_string> probe_command;
    std::vector<std::uint32_t> baud_rates;
    std::uint64_t timeout_ms = 500;
    std::optional<std::string> preferred_port;
    std::uint32_t preferred_retry = 0;
    std::uint64_t preferred_retry_delay_ms = 500;
    bool include_bluetooth = false;
    std::optional<std::uint8_t> data_bits;
    std::optional<std::string> parity;
    std::optional<std::uint8_t> stop_bits;
    std::optional<std::string> flow_control;
    std::optional<std::string> port_filter;
    std::optional<byte_string> response_terminator;
    std::optional<byte_string> response_filter;
    cancel_flag_ref cancellation_token;
};

const serial_settings& settings_of(PyObject* self) { return unbox<serial_settings>(self); }

PyObject* serial_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        static const char* names[] = {
            "probe_command", "baud_rates",   "timeout_ms",          "preferred_port",
            "preferred_retry", "preferred_retry_delay_ms", "include_bluetooth", "data_bits",
            "parity",        "stop_bits",    "flow_control",        "port_filter",
            "response_terminator", "response_filter", "cancellation_token", nullptr};
        PyObject* a[15] = {};
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOOOOOOOOOOOOOO:SerialDiscovery",
                                         const_cast<char**>(names), &a[0], &a[1], &a[2], &a[3],
                                         &a[4], &a[5], &a[6], &a[7], &a[8], &a[9], &a[10], &a[11],
                                         &a[12], &a[13], &a[14])) {
            return nullptr;
        }
        serial_settings s;
        s.probe_command = to_optional_bytes(a[0], "probe_command");
        if (a[1]) {
            for (auto rate : to_uint_list(a[1], "baud_rates", 0xffffffffu)) {
                s.baud_rates.push_back(static_cast<std::uint32_t>(rate));
            }
        }
        if (a[2]) s.timeout_ms = to_uint<std::uint64_t>(a[2], "timeout_ms");
        s.preferred_port = to_optional_string(a[3], "preferred_port");
        if (a[4]) s.preferred_retry = to_uint<std::uint32_t>(a[4], "preferred_retry");
        if (a[5]) s.preferred_retry_delay_ms = to_uint<std::uint64_t>(a[5], "preferred_retry_delay_ms");
        if (a[6]) s.include_bluetooth = to_bool(a[6], "include_bluetooth");
        s.data_bits = to_optional_uint<std::uint8_t>(a[7], "data_bits");
        s.parity = to_optional_string(a[8], "parity");
        s.stop_bits = to_optional_uint<std::uint8_t>(a[9], "stop_bits");
        s.flow_control = to_optional_string(a[10], "flow_control");
        s.port_filter = to_optional_string(a[11], "port_filter");
        s.response_terminator = to_optional_bytes(a[12], "response_terminator");
        s.response_filter = to_optional_bytes(a[13], "response_filter");
        s.cancellation_token = to_optional_token(a[14], "cancellation_token");

        return box(type, std::move(s));
    });
}

// The run check, then a fresh snapshot bound to the serial source.
discovery_source serial_prepare(PyObject* self) {
    const serial_settings& s = settings_of(self);
    if (s.probe_command && s.baud_rates.empty()) {
        PyErr_SetString(PyExc_ValueError, "baud_rates is required when probe_command is set");
        throw error_already_set{};
    }
    if (s.probe_command) {
        // Bad line settings would fail every port's probe silently; say so up front.
        auto checked = serial::build_port_settings(
            "", s.baud_rates.front(), s.data_bits, s.parity ? &*s.parity : nullptr, s.stop_bits,
            s.flow_control ? &*s.flow_control : nullptr);
        if (!checked) {
            PyErr_SetString(PyExc_ValueError, checked.error().c_str());
            throw error_already_set{};
        }
    }
    auto config = std::make_shared<serial::run_config>();
    config->preferred_port = s.preferred_port;
    config->timeout = millis(s.timeout_ms);
    config->retry_delay = millis(s.preferred_retry_delay_ms);
    config->baud_rates = std::make_shared<const std::vector<std::uint32_t>>(s.baud_rates);
    config->probe_command = share(s.probe_command);
    config->parity = share(s.parity);
    config->flow_control = share(s.flow_control);
    config->port_filter = share(s.port_filter);
    config->response_terminator = share(s.response_terminator);
    config->response_filter = share(s.response_filter);
    config->preferred_retry = s.preferred_retry;
    config->data_bits = s.data_bits;
    config->stop_bits = s.stop_bits;
    config->include_bluetooth = s.include_bluetooth;
    config->cancel = s.cancellation_token;
    std::shared_ptr<const serial::run_config> snapshot = std::move(config);
    return [snapshot](run_context ctx) { return serial::run_serial_discovery(snapshot, ctx); };
}

cancel_flag_ref serial_token(PyObject* self) { return settings_of(self).cancellation_token; }

constexpr discovery_ops serial_ops{
    .prepare = serial_prepare,
    .token = serial_token,
    .watch_without_token = "SerialDiscovery.watch() requires a cancellation_token",
    .default_interval_ms = 2000,
};

using methods_of = run_methods<serial_ops>;

PyMethodDef methods[] = {
    {"discover", methods_of::discover, METH_NOARGS,
     "discover($self)\n--\n\n"
     "Run discovery and return a list of matching devices.\n\n"
     "When `probe_command` is `None`, returns all available ports without\n"
     "opening them (list-only mode). When `probe_command` is set, probes\n"
     "each port and returns only those that respond.\n\n"
     "# Errors\n\n"
     "Raises `ValueError` if `probe_command` is set and `baud_rates` is empty\n"
     "(or a line setting is invalid), and `RuntimeError` if the system's serial\n"
     "port list cannot be read."},
    {"discover_streaming", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(methods_of::discover_streaming)),
     METH_VARARGS | METH_KEYWORDS,
     "discover_streaming($self, callback)\n--\n\n"
     "Run discovery and call `callback(match)` for each device found.\n\n"
     "Calls the callback immediately as each port responds rather than\n"
     "waiting for all ports to complete. Useful for sweeps across many\n"
     "ports where early results matter.\n\n"
     "# Errors\n\n"
     "Raises `RuntimeError` if the system's serial port list cannot be read,\n"
     "and re-raises any exception the callback raises."},
    {"discover_async", methods_of::discover_async, METH_NOARGS,
     "discover_async($self)\n--\n\n"
     "Run discovery as a Python coroutine, returning all matches when awaited.\n\n"
     "Equivalent to `discover()` but non-blocking \xe2\x80\x94 suitable for use in\n"
     "`asyncio` event loops without `run_in_executor`.\n\n"
     "# Errors\n\n"
     "Raises `ValueError` if `probe_command` is set and `baud_rates` is empty\n"
     "(or a line setting is invalid); awaiting raises `RuntimeError` if the\n"
     "system's serial port list cannot be read."},
    {"watch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(methods_of::watch)),
     METH_VARARGS | METH_KEYWORDS,
     "watch($self, on_added, on_removed, interval_ms)\n--\n\n"
     "Watch for serial ports appearing or disappearing.\n\n"
     "Polls `discover()` every `interval_ms` milliseconds. Requires a\n"
     "`cancellation_token` to know when to stop.\n\n"
     "Args:\n"
     "  `on_added`: Called with each newly-found `DeviceMatch`.\n"
     "  `on_removed`: Called with each `DeviceMatch` that disappeared.\n"
     "  `interval_ms`: Poll interval in milliseconds (default 2000).\n\n"
     "# Errors\n\n"
     "Raises `ValueError` if no `cancellation_token` was configured, and\n"
     "re-raises any exception a callback raises."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(
        "SerialDiscovery(probe_command=None, baud_rates=..., timeout_ms=500, preferred_port=None, "
        "preferred_retry=0, preferred_retry_delay_ms=500, include_bluetooth=False, data_bits=None, "
        "parity=None, stop_bits=None, flow_control=None, port_filter=None, "
        "response_terminator=None, response_filter=None, cancellation_token=None)\n--\n\n"
        "Discovers devices connected over serial ports.\n\n"
        "When `probe_command` is `None`, `discover()` returns all available ports\n"
        "without opening them \xe2\x80\x94 useful for enumerating what is connected. When\n"
        "`probe_command` is supplied, it is sent to each port and only ports that\n"
        "respond (optionally matching `response_filter`) are returned.\n\n"
        "When `preferred_port` is supplied, that port is probed first at each\n"
        "configured baud rate. Only if it produces no response does the library\n"
        "sweep every available port. Use `preferred_retry` to retry the preferred\n"
        "port before falling back.\n\n"
        "A `cancellation_token` can be used to abort an in-progress sweep from\n"
        "another thread by calling `.cancel()` on the token.\n\n"
        "When `response_terminator` is set, the read loop exits as soon as the\n"
        "accumulated response ends with those bytes, instead of waiting for the\n"
        "full `timeout_ms`. This is useful for line-delimited protocols such as\n"
        "SCPI (`\\r\\n`) or Modbus ASCII (`\\r\\n`).\n\n"
        "# Platform notes\n\n"
        "**Windows**: Bluetooth SPP virtual COM ports can stall for several seconds\n"
        "per port when the paired device is off. They are excluded from the sweep\n"
        "by default; set `include_bluetooth = True` to include them.\n\n"
        "**macOS**: Each physical port appears as both `/dev/tty.XXX` and\n"
        "`/dev/cu.XXX`. The `tty.*` variant is automatically filtered from sweeps\n"
        "to avoid DCD-assertion stalls. If you supply a `preferred_port`, you may\n"
        "pass either form \xe2\x80\x94 both are tried as-is.")},
    {Py_tp_new, reinterpret_cast<void*>(serial_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<serial_settings>)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec spec = {
    .name = "tessul.SerialDiscovery",
    .basicsize = sizeof(boxed<serial_settings>),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = slots,
};

std::atomic<PyTypeObject*> cell{nullptr};

}  // namespace

PyTypeObject* serial_discovery_type() noexcept {
    return type_from_spec(cell, spec);
}

}  // namespace tessul::py
