// The system's serial-port list.
#pragma once

#include <string>
#include <vector>

#include "tessul/core/result.hpp"

namespace tessul {

enum class port_kind { usb, pci, bluetooth, unknown };

struct port_list_entry {
    std::string port_name;  // what open() takes, e.g. /dev/ttyUSB0
    port_kind kind = port_kind::unknown;
};

// The serial ports, sorted by name, or the reason the list cannot be read.
result<std::vector<port_list_entry>, std::string> list_serial_ports();

}  // namespace tessul
