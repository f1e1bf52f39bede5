// SerialDiscovery: its keywords, run check and run, and its texts.
#include "tessul/py/discovery_class.hpp"
#include "tessul/py/types.hpp"
#include "tessul/serial/discovery.hpp"

namespace tessul::py {
namespace {

using serial::run_config;

// The four line settings are read as the object is built, each into its checked value;
// a bad one is reported by a run that probes (check_run), not here.
void fill_data_bits(run_config& c, PyObject* given, const char* name) {
    c.line.data_bits = serial::read_data_bits(to_optional_uint<std::uint8_t>(given, name));
}

void fill_parity(run_config& c, PyObject* given, const char* name) {
    const auto text = to_optional_string(given, name);
    c.line.parity = serial::read_parity(text ? &*text : nullptr);
}

void fill_stop_bits(run_config& c, PyObject* given, const char* name) {
    c.line.stop_bits = serial::read_stop_bits(to_optional_uint<std::uint8_t>(given, name));
}

void fill_flow_control(run_config& c, PyObject* given, const char* name) {
    const auto text = to_optional_string(given, name);
    c.line.flow_control = serial::read_flow_control(text ? &*text : nullptr);
}

constexpr keyword<run_config> keywords[] = {
    optional_keyword<&run_config::probe_command>("probe_command"),
    sequence_keyword<&run_config::baud_rates>("baud_rates"),
    value_keyword<&run_config::timeout, 500>("timeout_ms"),
    optional_keyword<&run_config::preferred_port>("preferred_port"),
    value_keyword<&run_config::preferred_retry, 0>("preferred_retry"),
    value_keyword<&run_config::retry_delay, 500>("preferred_retry_delay_ms"),
    value_keyword<&run_config::include_bluetooth, false>("include_bluetooth"),
    {"data_bits", "None", fill_data_bits},
    {"parity", "None", fill_parity},
    {"stop_bits", "None", fill_stop_bits},
    {"flow_control", "None", fill_flow_control},
    optional_keyword<&run_config::port_filter>("port_filter"),
    optional_keyword<&run_config::response_terminator>("response_terminator"),
    optional_keyword<&run_config::response_filter>("response_filter"),
    optional_keyword<&run_config::cancel>("cancellation_token"),
};

void check_run(const run_config& c) {
    if (!c.probe_command) return;  // list-only: rates and line settings are not used
    if (c.baud_rates->empty()) {
        throw_value_error("baud_rates is required when probe_command is set");
    }
    // Bad line settings would fail every port's probe silently; say so up front.
    auto checked = c.line.for_port("", c.baud_rates->front());
    if (!checked) throw_value_error(checked.error().c_str());
}

discovery_source source(std::shared_ptr<const run_config> c) {
    return [c](run_context ctx) { return serial::run_serial_discovery(c, ctx); };
}

constexpr discovery_class<run_config> serial_class{
    .name = "tessul.SerialDiscovery",
    .keywords = keywords,
    .description =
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
        "pass either form \xe2\x80\x94 both are tried as-is.",
    .docs =
        {
            .discover =
                "Run discovery and return a list of matching devices.\n\n"
                "When `probe_command` is `None`, returns all available ports without\n"
                "opening them (list-only mode). When `probe_command` is set, probes\n"
                "each port and returns only those that respond.\n\n"
                "# Errors\n\n"
                "Raises `ValueError` if `probe_command` is set and `baud_rates` is empty\n"
                "(or a line setting is invalid), and `RuntimeError` if the system's serial\n"
                "port list cannot be read.",
            .discover_streaming =
                "Run discovery and call `callback(match)` for each device found.\n\n"
                "Calls the callback immediately as each port responds rather than\n"
                "waiting for all ports to complete. Useful for sweeps across many\n"
                "ports where early results matter.\n\n"
                "# Errors\n\n"
                "Raises `RuntimeError` if the system's serial port list cannot be read,\n"
                "and re-raises any exception the callback raises.",
            .discover_async =
                "Run discovery as a Python coroutine, returning all matches when awaited.\n\n"
                "Equivalent to `discover()` but non-blocking \xe2\x80\x94 suitable for use in\n"
                "`asyncio` event loops without `run_in_executor`.\n\n"
                "# Errors\n\n"
                "Raises `ValueError` if `probe_command` is set and `baud_rates` is empty\n"
                "(or a line setting is invalid); awaiting raises `RuntimeError` if the\n"
                "system's serial port list cannot be read.",
            .watch = "Watch for serial ports appearing or disappearing.\n\n"
                     "Polls `discover()` every `interval_ms` milliseconds. Requires a\n"
                     "`cancellation_token` to know when to stop.\n\n"
                     "Args:\n"
                     "  `on_added`: Called with each newly-found `DeviceMatch`.\n"
                     "  `on_removed`: Called with each `DeviceMatch` that disappeared.\n"
                     "  `interval_ms`: Poll interval in milliseconds (default 2000).\n\n"
                     "# Errors\n\n"
                     "Raises `ValueError` if no `cancellation_token` was configured, and\n"
                     "re-raises any exception a callback raises.",
        },
    .check_run = check_run,
    .source = source,
    .token = &run_config::cancel,
    .watch_without_token = "SerialDiscovery.watch() requires a cancellation_token",
    .default_interval_ms = 2000,
};

}  // namespace

PyTypeObject* serial_discovery_type() noexcept { return discovery_type<serial_class>::type(); }

}  // namespace tessul::py
