// The keyword arguments with which a bus library opens a found device.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tessul/core/device_match.hpp"

namespace tessul {

using bus_param_value = std::variant<std::string, std::uint64_t>;
using bus_params_list = std::vector<std::pair<std::string_view, bus_param_value>>;

// Serial: port, baudrate, bytesize, parity, stopbits. USB: vendor, product,
// serial_number. TCP: host, port. In that order; a key whose source is missing or
// does not read is left out. Never fails.
bus_params_list bus_params(const device_match& m);

}  // namespace tessul
