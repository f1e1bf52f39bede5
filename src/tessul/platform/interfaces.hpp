// The host's interface addresses, as the interface-address facility reports them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessul {

struct interface_address {
    bool is_ipv6 = false;
    bool is_loopback = false;        // IPv4: first octet 127; IPv6: exactly ::1
    std::uint32_t ipv4 = 0;          // host byte order
    std::uint32_t ipv4_netmask = 0;  // host byte order
};

// Every IPv4 and IPv6 address of every interface, in the system's order, or nothing
// if the query fails.
std::optional<std::vector<interface_address>> list_interface_addresses();

// The link that traffic to an IPv4 address leaves by, as far as the system tells.
struct outgoing_link {
    bool loopback = false;       // the traffic stays on this host
    std::uint64_t megabits = 0;  // the interface's speed, Mbit/s; 0 when it reports none
};

// The link the route to `address` (host byte order) takes; nothing when there is no
// route, or no interface holds the source address the route would use.
std::optional<outgoing_link> link_towards(std::uint32_t address) noexcept;

// An interface that can carry IPv4 multicast to other hosts: up, multicast-capable,
// not loopback, with at least one IPv4 address. Whether it has a route (default or
// multicast) does not matter: a datagram sent with the interface chosen explicitly
// needs none.
struct multicast_interface {
    std::string name;
    unsigned index = 0;               // 0 when the system no longer knows the name
    std::vector<std::uint32_t> ipv4;  // every IPv4 address, host byte order, never empty
};

// Every such interface once, in the system's order, or nothing if the query fails.
std::optional<std::vector<multicast_interface>> list_multicast_interfaces();

}  // namespace tessul
