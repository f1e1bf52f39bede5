// The host's interface addresses, as the interface-address facility reports them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace tessul {

struct interface_address {
    bool is_ipv6 = false;
    bool is_loopback = false;       // IPv4: first octet 127; IPv6: exactly ::1
    std::uint32_t ipv4 = 0;         // host byte order
    std::uint32_t ipv4_netmask = 0; // host byte order
};

// Every IPv4 and IPv6 address of every interface, in the system's order, or nothing
// if the query fails.
std::optional<std::vector<interface_address>> list_interface_addresses();

}  // namespace tessul
