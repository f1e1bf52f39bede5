// Internal: which /sys/class/tty entry names are serial ports (exposed for the fuzz
// targets and tests).
#pragma once

#include <string_view>

namespace tessul {

// A serial driver's name prefix followed by one or more decimal digits.
bool is_serial_name(std::string_view name);

}  // namespace tessul
