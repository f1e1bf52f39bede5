// Subnets as values: CIDR parsing, network bounds, host ranges, and the detection of
// the machine's own IPv4 subnets.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessul/core/error.hpp"
#include "tessul/core/result.hpp"
#include "tessul/platform/interfaces.hpp"

namespace tessul {

__extension__ typedef unsigned __int128 u128;

enum class ip_family : std::uint8_t { v4, v6 };

// One parsed CIDR network. The address keeps its host bits as written.
struct subnet {
    ip_family family = ip_family::v4;
    u128 address = 0;  // IPv4 uses the low 32 bits
    std::uint8_t prefix = 0;

    [[nodiscard]] unsigned bits() const noexcept { return family == ip_family::v4 ? 32 : 128; }
    [[nodiscard]] u128 mask() const noexcept;
    [[nodiscard]] u128 network() const noexcept { return address & mask(); }
    [[nodiscard]] u128 broadcast() const noexcept;
    // Network and broadcast addresses are contained. Only meaningful for IPv4.
    [[nodiscard]] bool contains(std::uint32_t ip) const noexcept {
        return family == ip_family::v4 && network() <= ip && ip <= broadcast();
    }
};

// The inclusive, ascending range of addresses a sweep probes in a subnet: IPv4 /0-/30
// drop the network and broadcast addresses, /31 and /32 keep every address, IPv6
// keeps every address of the prefix.
struct host_range {
    u128 first = 0;
    u128 last = 0;
    // Number of addresses; saturates at the largest u128 for an IPv6 /0.
    [[nodiscard]] u128 size() const noexcept {
        const u128 span = last - first;
        return span == ~u128{0} ? span : span + 1;
    }
};

host_range hosts(const subnet& s) noexcept;

// Parses "address/prefix" (IPv4 dotted quad or IPv6). Any failure is the
// invalid-subnet error "invalid IP address syntax".
result<subnet, tessul_error> parse_subnet(std::string_view text);

// 192.168.1.0 style, no leading zeros.
std::string format_ipv4(std::uint32_t ip);
// Compressed IPv6 text (inet_ntop form).
std::string format_ipv6(u128 ip);

using interface_query = std::function<std::optional<std::vector<interface_address>>()>;

// The machine's IPv4 networks: loopback, IPv6, link-local and non-contiguous netmasks
// are skipped; an interface network broader than `prefix` is narrowed to the /prefix
// around the interface address; each network (its network address and prefix) once, at
// its first place. `prefix` must lie in 16..32 (the caller has checked it). A failing
// query gives an empty list.
std::vector<subnet> local_networks(std::uint8_t prefix,
                                   const interface_query& query = list_interface_addresses);

// local_networks as CIDR strings, after checking that prefix lies in 16..32.
result<std::vector<std::string>, tessul_error> detect_local_subnets(
    std::uint8_t prefix, const interface_query& query = list_interface_addresses);

}  // namespace tessul
