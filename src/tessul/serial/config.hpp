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

// Built at the start of every run; everything the run starts shares it read-only.
struct run_config {
    std::optional<std::string> preferred_port;
    std::chrono::nanoseconds timeout{0};
    std::chrono::nanoseconds retry_delay{0};
    std::shared_ptr<const std::vector<std::uint32_t>> baud_rates;
    shared_bytes probe_command;  // null: list-only mode
    shared_text parity, flow_control, port_filter;
    shared_bytes response_terminator, response_filter;
    std::uint32_t preferred_retry = 0;
    std::optional<std::uint8_t> data_bits, stop_bits;
    bool include_bluetooth = false;
    cancel_flag_ref cancel;
};

// The line settings are the platform's: what opening a port takes.
using parity = serial_parity;
using flow_control = serial_flow_control;
using port_settings = serial_port_settings;

// Checks data bits, parity, stop bits and flow control in that order; the first bad
// one fails with its fixed message ("invalid data bits: must be 5, 6, 7, or 8", ...).
result<port_settings, std::string> build_port_settings(std::string port_name, std::uint32_t rate,
                                                       std::optional<std::uint8_t> data_bits,
                                                       const std::string* parity,
                                                       std::optional<std::uint8_t> stop_bits,
                                                       const std::string* flow_control);

}  // namespace tessul::serial
