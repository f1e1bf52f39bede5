// The ICMP echo pre-filter: which of a list of IPv4 hosts answer a ping.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tessul {

inline constexpr auto icmp_receive_slice = std::chrono::milliseconds(10);

// The 8-byte echo request: type 8, code 0, RFC 1071 checksum, identifier, sequence
// number, all 16-bit fields in network byte order.
std::array<std::uint8_t, 8> icmp_echo_request(std::uint16_t identifier,
                                              std::uint16_t sequence) noexcept;

// The source address (host byte order) of a received datagram (IPv4 header of 20
// bytes, then ICMP) if it is an echo reply for `identifier` from a non-loopback
// address and at least 28 bytes long.
std::optional<std::uint32_t> parse_echo_reply(const std::uint8_t* data, std::size_t size,
                                              std::uint16_t identifier) noexcept;

// Whether this process may open the raw socket the pre-filter needs (administrator
// rights or CAP_NET_RAW).
bool icmp_socket_allowed() noexcept;

// Sends one echo request to every host (blocking; run it on a blocking worker), then
// collects replies until `window` after the last send. Nothing when the raw socket
// cannot be opened (no privilege); otherwise the answering addresses, each once, in no
// particular order.
std::optional<std::vector<std::uint32_t>> icmp_alive_hosts(const std::vector<std::uint32_t>& hosts,
                                                           std::chrono::nanoseconds window);

}  // namespace tessul
