// Internal: the pure halves of the Linux serial code, over the text of one sysfs
// attribute or lock file (exposed for the fuzz targets and tests).
#pragma once

#include <sys/types.h>
#include <optional>
#include <string>
#include <string_view>

namespace tessul {

// True when a tty's `type` attribute names no UART (0, PORT_UNKNOWN): the
// placeholders the 8250 driver registers whether or not a UART exists. Any other
// text, also one that is not a number, keeps the port.
bool is_unknown_uart_type(std::string_view type_attribute);

// The device node of a /sys/class/tty entry: "/dev/" and the name, where sysfs
// writes '!' for each '/' of a node in a subfolder of /dev.
std::string device_node_of(std::string_view tty_name);

// The process id in a UUCP lock file: ASCII decimal (padded with spaces to ten
// characters and ended by a newline, as HDB UUCP writes it), or a binary int of the
// host's byte order (the old format). Nothing when it holds neither or a pid <= 0.
std::optional<pid_t> parse_lock_pid(std::string_view content);

}  // namespace tessul
