// The multicast side probes of a TCP run: hosts that answer mDNS or SSDP.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tessul::tcp {

// The DNS-SD service enumeration query ("_services._dns-sd._udp.local", PTR, IN).
inline constexpr std::array<std::uint8_t, 46> mdns_query = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09, 0x5f, 0x73, 0x65,
    0x72, 0x76, 0x69, 0x63, 0x65, 0x73, 0x07, 0x5f, 0x64, 0x6e, 0x73, 0x2d, 0x73, 0x64, 0x04, 0x5f,
    0x75, 0x64, 0x70, 0x05, 0x6c, 0x6f, 0x63, 0x61, 0x6c, 0x00, 0x00, 0x0c, 0x00, 0x01};

// The M-SEARCH for every device and service type.
inline constexpr std::string_view ssdp_search =
    "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n"
    "ST: ssdp:all\r\n\r\n";

// Tells whether a datagram (its IPv4 sender, host byte order, and the bytes received)
// is left out of the responders.
using datagram_filter =
    std::function<bool(std::uint32_t sender, std::span<const std::uint8_t> data)>;

// Collects the IPv4 senders of every datagram arriving before the deadline, leaving
// out 127.0.0.0/8, 169.254.0.0/16 and the datagrams `skip` (when set) rejects; stops
// early on a receive error.
asio::awaitable<std::unordered_set<std::uint32_t>> collect_responders(
    std::shared_ptr<asio::ip::udp::socket> socket, std::chrono::steady_clock::time_point deadline,
    std::size_t buffer_size, datagram_filter skip = {});

// From a socket bound to port 5353, joins 224.0.0.251 and sends the query to it on
// every interface that can carry multicast (list_multicast_interfaces, each named by
// its index), whatever the routes, and returns the senders heard during `window` after it. The
// query itself, looped back from this host's own addresses, is no answer and is left out. Returns
// at once with nothing when the port cannot be bound or no interface could join the
// group. Never fails.
asio::awaitable<std::vector<std::uint32_t>> mdns_query_hosts(std::chrono::nanoseconds window);

// Sends the M-SEARCH to 239.255.255.250:1900 (TTL 4) from an ephemeral port on every
// interface that can carry multicast and returns the senders heard during `window`
// after it. Returns at once with nothing when no send succeeded. Never fails.
asio::awaitable<std::vector<std::uint32_t>> ssdp_search_hosts(std::chrono::nanoseconds window);

// now + window, saturating at the latest representable instant.
std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds window) noexcept;

}  // namespace tessul::tcp
