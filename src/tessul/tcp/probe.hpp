// TCP connect-and-probe attempts: one attempt, and the batch engine that runs many at
// once under a bound.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tessul/core/cancel.hpp"
#include "tessul/core/device_match.hpp"
#include "tessul/core/runtime.hpp"
#include "tessul/platform/stream_socket.hpp"
#include "tessul/tcp/config.hpp"
#include "tessul/tcp/subnet.hpp"

namespace tessul::tcp {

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
// request sent. Most refusals, and loopback connects, are settled right away.
class attempt_start {
public:
    attempt_start(socket_handle socket, connect_state state) noexcept
        : socket_(std::move(socket)), state_(state) {}
    explicit attempt_start(connect_state state) noexcept : state_(state) {}

    [[nodiscard]] connect_state state() const noexcept { return state_; }
    [[nodiscard]] bool holds_socket() const noexcept { return static_cast<bool>(socket_); }
    [[nodiscard]] native_socket socket() const noexcept { return socket_.get(); }
    socket_handle release() noexcept { return std::move(socket_); }

private:
    socket_handle socket_;
    connect_state state_;
};

attempt_start start_attempt(const probe_target& target, const run_config& config);

// Counts, process-wide, the attempts that hold a socket, for as long as one is held.
// While some do, running out of descriptors is a shortage that passes as they finish;
// with none, no attempt will give a descriptor back.
class socket_hold {
public:
    socket_hold() noexcept;
    ~socket_hold();
    socket_hold(const socket_hold&) = delete;
    socket_hold& operator=(const socket_hold&) = delete;
};
std::size_t attempts_holding_sockets() noexcept;

// start_attempt, waiting asynchronously (in 5 ms steps, up to descriptor_wait_limit)
// while the process is out of descriptors and other attempts hold sockets, so that no
// target is skipped for want of one. When no attempt holds a socket (the descriptors
// are taken by something else), it tries once more and then gives the attempt up.
asio::awaitable<attempt_start> start_attempt_when_possible(const probe_target& target,
                                                           const run_config& config);

// True when finishing the attempt has to wait for the network: a pending connect, or a
// connection with a probe command to exchange or a lingering close to wait out.
inline bool must_wait(const attempt_start& a, const run_config& c) noexcept {
    return a.state() == connect_state::pending ||
           (a.state() == connect_state::connected && (c.probe_command != nullptr || lingers(c)));
}

// The rest of the attempt: wait for the connect within connect_timeout, then, with a
// probe command, write it and read until the peer closes or resets, until
// max_answer_bytes have come, or until io_timeout passes with part of an answer (a
// device that keeps the connection open); the write and the read share io_timeout.
// Never fails: every problem is simply no match. A lingering close is waited out
// without blocking the thread. Runs on the calling coroutine's executor, which need not
// serialise handlers: the attempt's deadline may fire on another thread while the
// coroutine runs, and is kept apart from its socket.
asio::awaitable<std::optional<device_match>> finish_attempt(attempt_start start,
                                                            probe_target target,
                                                            const run_config& config,
                                                            const std::string* hostname);

// The whole attempt (start, then finish).
asio::awaitable<std::optional<device_match>> probe_target_once(probe_target target,
                                                               const run_config& config,
                                                               const std::string* hostname);

// The batch engine: many attempts at once, bounded, gathered in completion order.

// A batch whose attempts all run at once.
inline constexpr std::size_t unlimited_attempts = std::numeric_limits<std::size_t>::max();

// Probes every target with at most `concurrency` attempts in flight (at least one;
// unlimited_attempts for no bound) and returns the matches in completion order, each
// labelled with `hostname` when given. Nothing is started when the flag is already
// set; once started, the batch runs to its end.
asio::awaitable<std::vector<device_match>> run_probe_batch(
    runtime& rt, std::vector<probe_target> targets, std::shared_ptr<const run_config> config,
    std::optional<std::string> hostname, std::size_t concurrency, cancel_flag_ref flag);

// Targets of consecutive batches, taken one at a time: false once none is left;
// otherwise the target and the number of its batch (0, 1, 2, ... in order, each batch
// at least one target).
using batch_source = std::function<bool(probe_target&, std::size_t&)>;
// Takes one batch's matches, on the stream's calling coroutine.
using batch_receiver = std::function<asio::awaitable<void>(std::vector<device_match>)>;

// Probes the batches `source` yields as one stream with at most `concurrency` attempts
// in flight (at least one): the next batch's attempts start while the last ones of the
// batch before are still out, so that no batch boundary leaves the bound unused. Each
// batch's matches, in completion order, go to `receive` whole once all its attempts
// have ended, batch after batch in order. The flag is read as each batch after the
// first begins, and for each target of a batch begun while the one before still runs:
// once it is set, no further attempt of a later batch starts, and the batch that was
// running runs to its end. Targets are taken only as attempts can start, so the
// source is never read far ahead of the attempts. A receiver that keeps the stream
// waiting holds the workers back: they take no target two batches past the last one it
// has taken. The first `small_batches` batches, whose size their maker bounds (the
// priority batches of a sweep), do not count: a batch after them starts while they
// still run.
asio::awaitable<void> run_probe_stream(runtime& rt, batch_source source,
                                       std::shared_ptr<const run_config> config,
                                       std::optional<std::string> hostname, std::size_t concurrency,
                                       cancel_flag_ref flag, const batch_receiver& receive,
                                       std::size_t small_batches = 0);

// How many attempts may run at once for a requested concurrency: at least 1, and no
// more than the process can open sockets for (raising the soft descriptor limit
// towards the hard one when more are needed). The sockets that this process's other
// attempts hold count as ones it can open: they come back as those attempts end, and
// an attempt that finds none free waits for them (start_attempt_when_possible), so a
// sweep started while another runs is sized as if the two had started together.
std::size_t attempt_budget(std::uint64_t requested);

}  // namespace tessul::tcp
