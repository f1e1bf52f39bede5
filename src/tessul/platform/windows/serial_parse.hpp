// Internal: the pure halves of the Windows serial-port list, over the texts SetupAPI
// gives (exposed for the tests).
#pragma once

#include <string_view>

#include "tessul/platform/serial_ports.hpp"

namespace tessul {

// The enumerator of a device instance id: the text before its first backslash
// ("FTDIBUS" of "FTDIBUS\VID_0403+PID_6001+A50285BIA\0000"), or all of it.
std::string_view instance_enumerator(std::string_view instance_id) noexcept;

// What a port is by the enumerator of its device node, compared without regard to
// case: USB and FTDIBUS (FTDI's own bus driver) are USB; BTHENUM and BTHMODEM
// (Bluetooth serial and modem profiles) are Bluetooth; PCI is PCI. Everything else
// (ACPI and *PNP0501 motherboard UARTs, ROOT and other virtual ports, MF
// multifunction children) is unknown.
port_kind port_kind_of_enumerator(std::string_view enumerator) noexcept;

// Printer ports (LPT1, ...), which the Ports device class holds beside the serial ones.
bool is_parallel_port_name(std::string_view name) noexcept;

// Natural order of port names: runs of digits compare by their value, so COM2 comes
// before COM10; the rest compares byte by byte. Names equal in that order (COM01 and
// COM1) fall back to plain byte order, so the order is total.
bool port_name_before(std::string_view a, std::string_view b) noexcept;

}  // namespace tessul
