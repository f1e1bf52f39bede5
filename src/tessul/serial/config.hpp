// Serial discovery settings: the per-run snapshot and the line settings of one port.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessul/core/cancel.hpp"
#include "tessul/core/device_match.hpp"
#include "tessul/core/result.hpp"
#include "tessul/platform/serial_port.hpp"

namespace tessul::serial {

using shared_text = std::shared_ptr<const std::string>;

// The line settings are the platform's: what opening a port takes.
using parity = serial_parity;
using flow_control = serial_flow_control;
using port_settings = serial_port_settings;

// A line setting read from its keyword: the value, or the fixed message saying why the
// given one is not valid ("invalid parity: must be 'none', 'even', or 'odd'", ...).
template <class T>
using checked = result<T, std::string>;

// Each setting read once (none given is its default: 8, "none", 1, "none").
checked<std::uint8_t> read_data_bits(std::optional<std::uint8_t> given);
checked<parity> read_parity(const std::string* given);
checked<std::uint8_t> read_stop_bits(std::optional<std::uint8_t> given);
checked<flow_control> read_flow_control(const std::string* given);

// The line settings every port of a run opens with, read when the object is built. A
// bad one is kept with its message and reported only where a port's settings are
// needed: a run that lists ports never looks at them.
struct line_settings {
    checked<std::uint8_t> data_bits = std::uint8_t{8};
    checked<serial_parity> parity = serial_parity::none;
    checked<std::uint8_t> stop_bits = std::uint8_t{1};
    checked<serial_flow_control> flow_control = serial_flow_control::none;

    // The settings to open `port_name` at `rate` with, or the message of the first bad
    // setting in the order data bits, parity, stop bits, flow control.
    [[nodiscard]] result<port_settings, std::string> for_port(std::string port_name,
                                                              std::uint32_t rate) const;
};

// Built at the start of every run; everything the run starts shares it read-only.
struct run_config {
    std::optional<std::string> preferred_port;
    std::chrono::nanoseconds timeout{0};
    std::chrono::nanoseconds retry_delay{0};
    std::shared_ptr<const std::vector<std::uint32_t>> baud_rates;
    shared_bytes probe_command;  // null: list-only mode
    shared_text port_filter;
    shared_bytes response_terminator, response_filter;
    std::uint32_t preferred_retry = 0;
    line_settings line;
    bool include_bluetooth = false;
    cancel_flag_ref cancel;
};

// Checks data bits, parity, stop bits and flow control in that order; the first bad
// one fails with its fixed message ("invalid data bits: must be 5, 6, 7, or 8", ...).
result<port_settings, std::string> build_port_settings(std::string port_name, std::uint32_t rate,
                                                       std::optional<std::uint8_t> data_bits,
                                                       const std::string* parity,
                                                       std::optional<std::uint8_t> stop_bits,
                                                       const std::string* flow_control);

}  // namespace tessul::serial
