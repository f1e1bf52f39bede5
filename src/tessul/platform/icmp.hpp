// The ICMP echo pre-filter: which of a list of IPv4 hosts answer a ping.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_set>
#include <vector>

#include "tessul/platform/raw_pace.hpp"

namespace tessul {

inline constexpr auto icmp_receive_slice = std::chrono::milliseconds(10);

// An echo reply as the raw socket delivers it: the plain 20-byte IPv4 header, then the
// reply's first 8 bytes.
inline constexpr std::size_t icmp_reply_size = 28;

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

// Told of each answering host (host byte order) the moment its first reply arrives,
// on the pre-filter's own thread.
using icmp_reply_handler = std::function<void(std::uint32_t)>;

// The answering hosts as they come, each once.
class icmp_answers {
public:
    explicit icmp_answers(const icmp_reply_handler& on_reply) : on_reply_(on_reply) {}

    // A handler that throws is not asked again: the hosts are all in the result anyway.
    void add(std::uint32_t host) noexcept {
        try {
            if (!seen_.insert(host).second || !on_reply_) return;
            on_reply_(host);
        } catch (...) {
            on_reply_ = nullptr;
        }
    }
    [[nodiscard]] bool contains(std::uint32_t host) const { return seen_.contains(host); }
    [[nodiscard]] std::size_t size() const noexcept { return seen_.size(); }
    [[nodiscard]] std::vector<std::uint32_t> hosts() const {
        return std::vector<std::uint32_t>(seen_.begin(), seen_.end());
    }

private:
    icmp_reply_handler on_reply_;
    std::unordered_set<std::uint32_t> seen_;
};

// Sends one echo request to every host (blocking; run it on a blocking worker), then
// collects replies until `window` after the last send, telling `on_reply` (if given) of
// each answering host as it is seen. A request or its reply may be lost: a third of
// the window after the last send, the hosts still silent get a further request, and,
// where such a round brings new answers (packets are being lost), a third of the
// window later another, and so on to six in all (also past a round that brought none:
// the last silent host of a lossy link is the one a round without answers would give
// up); the window is kept open for the whole of it after each
// round that sent a request, and a third of it past the latest new answer. A run in which no host
// at all has answered by the window's end listens on up to four windows after the last send (at
// most 1 s), for a slow link: once a first reply comes, its time since the last send stands for the
// round trip, the hosts still silent get a further request, and the listening goes on for two such
// round trips. Nothing when the raw socket cannot be opened (no privilege); otherwise the answering
// addresses, each once, in no particular order.
std::optional<std::vector<std::uint32_t>> icmp_alive_hosts(const std::vector<std::uint32_t>& hosts,
                                                           std::chrono::nanoseconds window,
                                                           const icmp_reply_handler& on_reply = {},
                                                           const raw_pace& pace = {});

}  // namespace tessul
