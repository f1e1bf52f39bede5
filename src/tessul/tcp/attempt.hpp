// One TCP connect-and-probe attempt: its target, the connection request, and the rest
// of the attempt (the connect's wait, the exchange, the judging of the answer).
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "tessul/core/device_match.hpp"
#include "tessul/platform/stream_socket.hpp"
#include "tessul/tcp/config.hpp"
#include "tessul/tcp/subnet.hpp"

namespace tessul::tcp {

class link_evidence;

inline constexpr std::size_t response_read_chunk = 4096;

// The most of an answer one attempt keeps; reaching it ends the read and the answer is
// judged as it stands. An identification answer is far smaller (an SCPI *IDN? reply or
// a Modbus frame is under 300 bytes, a banner or an HTTP response head a few KiB), and
// 64 KiB still holds the start of a small page for the filter to search; yet a peer
// that streams without end costs at most 64 KiB per attempt in flight (32 MiB at the
// default 500), whatever the I/O time-out.
inline constexpr std::size_t max_answer_bytes = 64 * 1024;

// One socket address. IPv4 keeps its address in the low 32 bits of `address`.
struct probe_target {
    ip_family family = ip_family::v4;
    u128 address = 0;
    std::uint16_t port = 0;
    std::uint32_t flow_info = 0;  // IPv6 only
    std::uint32_t scope_id = 0;   // IPv6 only

    static probe_target v4(std::uint32_t ip, std::uint16_t port) {
        return {ip_family::v4, ip, port, 0, 0};
    }
    friend bool operator==(const probe_target&, const probe_target&) = default;
};

struct probe_target_hash {
    std::size_t operator()(const probe_target& t) const noexcept {
        const auto lo = static_cast<std::uint64_t>(t.address);
        const auto hi = static_cast<std::uint64_t>(t.address >> 64);
        return std::hash<std::uint64_t>{}(
            lo ^ (hi * 0x9e3779b97f4a7c15ULL) ^ (std::uint64_t{t.port} << 48) ^
            (std::uint64_t{static_cast<std::uint8_t>(t.family)} << 40));
    }
};

// "192.168.1.5:502", "[fd00::1]:80", "[fe80::1%2]:80".
std::string target_text(const probe_target& t);

// How long an attempt waits for a descriptor to be freed before it gives up.
inline constexpr auto descriptor_wait_limit = std::chrono::seconds(30);

// The synchronous first step of an attempt: the socket is made and the connection
// request sent (the platform's start_connect). Most refusals, and loopback connects,
// are settled right away.
connect_start start_attempt(const probe_target& target, const run_config& config);

// How one attempt ended, beyond its match: whether its connect timed out (no answer,
// neither connected nor refused), and after how long a connect that had to wait settled.
struct attempt_report {
    bool timed_out = false;
    bool pilot = false;  // it waited as a pilot (link_evidence)
    bool answered = false;
    bool refused = false;
    std::optional<std::chrono::nanoseconds> rtt;
};

// start_attempt, waiting asynchronously (in 5 ms steps, up to descriptor_wait_limit)
// while the process is out of descriptors and other attempts hold sockets, so that no
// target is skipped for want of one. When no attempt holds a socket (the descriptors
// are taken by something else), it tries once more and then gives the attempt up.
asio::awaitable<connect_start> start_attempt_when_possible(const probe_target& target,
                                                           const run_config& config);

// True when finishing the attempt has to wait for the network: a pending connect, or a
// connection with a probe command to exchange or a lingering close to wait out.
inline bool must_wait(const connect_start& a, const run_config& c) noexcept {
    return a.state == connect_state::pending ||
           (a.state == connect_state::connected && (c.probe_command != nullptr || lingers(c)));
}

// The match of an open port at `target`: no answer, and "hostname" when given. The one
// place a TCP match is made.
device_match tcp_match(const probe_target& target, const std::string* hostname);

// The rest of the attempt: wait for the connect within connect_timeout, then, with a
// probe command, write it and read until the peer closes or resets, until
// max_answer_bytes have come, or until io_timeout passes with part of an answer (a
// device that keeps the connection open); the write and the read share io_timeout.
// Never fails: every problem is simply no match. A lingering close is waited out
// without blocking the thread. Runs on the calling coroutine's executor, which must run
// one handler at a time (a runtime lane, or a strand): the attempt's socket and its
// deadline are touched by the coroutine and the deadline's handler alone, unlocked.
//
// `connect_limit`, when given, replaces connect_timeout; `report`, when given, is told
// how the attempt ended; with `evidence`, a connect that times out may wait on as a
// pilot (link_evidence; `priority`: a target of a priority batch) instead of being
// closed. `evidence` outlives the attempt.
asio::awaitable<std::optional<device_match>> finish_attempt(
    connect_start start, probe_target target, const run_config& config, const std::string* hostname,
    std::optional<std::chrono::nanoseconds> connect_limit = std::nullopt,
    attempt_report* report = nullptr, link_evidence* evidence = nullptr,
    std::chrono::steady_clock::time_point started = {}, bool priority = false);

}  // namespace tessul::tcp
