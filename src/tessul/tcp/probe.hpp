// TCP connect-and-probe attempts: one attempt, and the batch engine that runs many at
// once under a bound.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tessul/core/cancel.hpp"
#include "tessul/core/device_match.hpp"
#include "tessul/core/runtime.hpp"
#include "tessul/core/time.hpp"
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

// What a run learns of its network from its attempts, shared by all of them (and by
// every stage of one sweep), and what it makes of it: how long an attempt waits for a
// connect, and which targets that stayed silent are tried again.
//
// Silence alone is not taken for an answer where the run has reason to think a packet
// was lost:
// - a pair known to be open (its SYN-ACK came) is connected until the connect succeeds,
//   up to known_open_tries, each try waiting twice as long as the one before;
// - once the run has seen the network answer (a connect that had to wait settled,
//   connected or refused), the first sample_retries targets that time out are tried
//   again, and the first calibrations targets that answered are tried once more: a
//   retry that answers, or a calibration that does not, shows that packets are lost,
//   and from then on every target that times out is tried again, up to lossy_tries;
// - the targets that timed out before that was known are kept (up to deferred_limit)
//   and tried once more, all together, when the attempts of a stream have ended and
//   the run has meanwhile seen loss or a slow answer (a slow link alone makes no
//   target be tried more than that once again).
// The connect time-out is the configured one until answers show a round trip that
// comes near it; then it is two round trips, at most slow_link_limit(). A run that
// only times out learns the round trip from a few attempts (pilots) left to complete
// for up to pilot_wait() past their start, each in its own slot of the bound on
// attempts in flight; every attempt of a priority batch that times out while nothing
// has answered is such a pilot, since those targets get no closing round.
// On a network that does not lose packets and answers quickly nothing of this costs
// anything: no attempt is repeated and the time-out stays as configured.
class link_evidence {
public:
    static constexpr unsigned known_open_tries = 5;
    static constexpr unsigned lossy_tries = 4;
    static constexpr std::size_t sample_retries = 64;
    static constexpr std::size_t calibrations = 64;
    static constexpr std::size_t calibration_every = 16;  // after the first ones
    static constexpr std::size_t pilots = 8;
    static constexpr std::size_t deferred_limit = 1 << 16;

    explicit link_evidence(std::chrono::nanoseconds configured) noexcept
        : configured_(configured), timeout_ns_(clamp_wait(configured).count()) {}

    [[nodiscard]] std::chrono::nanoseconds configured() const noexcept { return configured_; }
    // The most an adapted time-out grows to: ten times the configured one, at most 2 s
    // (never below the configured one).
    [[nodiscard]] std::chrono::nanoseconds slow_link_limit() const noexcept;
    // How long a pilot waits, from its start: four configured time-outs, within the limit.
    [[nodiscard]] std::chrono::nanoseconds pilot_wait() const noexcept;

    // The time-out of try `tries` (0 for the first) of a target; known-open targets
    // back off.
    [[nodiscard]] std::chrono::nanoseconds timeout(unsigned tries, bool known_open) const;

    // A connect that had to wait settled (connected or refused) after `rtt`.
    void answered(std::chrono::nanoseconds rtt);
    // A connect was established within its own call: the path answers at once (a
    // local address, a namespace's veth), so the run does not only time out and needs
    // no pilot to learn a round trip. It shows nothing of loss.
    void connected_at_once() noexcept {
        if (!at_once_.load(std::memory_order_relaxed))
            at_once_.store(true, std::memory_order_relaxed);
    }
    // A round trip measured by another stage (echo replies, SYN answers).
    void seed_round_trip(std::chrono::nanoseconds rtt);
    // A pilot settled past its time-out, after `rtt`.
    void late_answer(std::chrono::nanoseconds rtt);
    // A retry of a timed-out target answered (or did not).
    void retried(bool answered);
    // A calibration (a target that answered, probed once more) answered or did not.
    void calibrated(bool answered);

    // Whether a target that timed out `tries` times so far is tried again now.
    bool retry_now(unsigned tries, bool known_open);
    // Whether a target that answered is probed once more, to measure loss.
    bool calibrate_now();
    // Whether an attempt that timed out is left to complete as a pilot: the first
    // `pilots` of them while nothing has answered (nor connected at once), and every one
    // of a priority batch
    // (whose targets get no closing round; their number their maker bounds).
    bool pilot_now(bool priority = false);
    // Keeps a target that timed out and was not tried again, for the closing round.
    void defer(const probe_target& target);
    // The kept targets, when the run has since seen loss or a slow answer (and, then,
    // forgets them); otherwise nothing.
    std::vector<probe_target> take_deferred();
    [[nodiscard]] bool any_answer() const;
    [[nodiscard]] bool loss_seen() const;

private:
    mutable std::mutex mutex_;
    const std::chrono::nanoseconds configured_;
    std::chrono::nanoseconds srtt_{0};  // smoothed, 0 until a sample
    void round_trip_changed();          // under the lock
    std::size_t answers_ = 0;
    // What every attempt reads, kept apart so that it reads without the lock: the
    // adapted time-out, whether any answer came, whether loss was seen, and whether
    // the pilots are all out.
    std::atomic<std::int64_t> timeout_ns_;
    std::atomic<bool> any_answer_{false};
    std::atomic<bool> loss_flag_{false};
    std::atomic<bool> pilots_done_{false};
    std::atomic<bool> at_once_{false};
    std::size_t samples_left_ = sample_retries;
    std::size_t calibrations_done_ = 0;
    std::size_t answered_since_ = 0;  // answers since the last calibration
    std::size_t pilots_started_ = 0;
    bool loss_ = false;
    bool late_ = false;  // a pilot answered past its time-out: a slow link
    std::vector<probe_target> deferred_;
};

// How one attempt ended, beyond its match: whether its connect timed out (no answer,
// neither connected nor refused), and after how long a connect that had to wait settled.
struct attempt_report {
    bool timed_out = false;
    bool pilot = false;  // it waited as a pilot (link_evidence)
    bool answered = false;
    bool refused = false;
    std::optional<std::chrono::nanoseconds> rtt;
};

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
// without blocking the thread. Runs on the calling coroutine's executor, which must run
// one handler at a time (a runtime lane, or a strand): the attempt's socket and its
// deadline are touched by the coroutine and the deadline's handler alone, unlocked.
//
// `connect_limit`, when given, replaces connect_timeout; `report`, when given, is told
// how the attempt ended; with `evidence`, a connect that times out may wait on as a
// pilot (link_evidence; `priority`: a target of a priority batch) instead of being
// closed. `evidence` outlives the attempt.
asio::awaitable<std::optional<device_match>> finish_attempt(
    attempt_start start, probe_target target, const run_config& config, const std::string* hostname,
    std::optional<std::chrono::nanoseconds> connect_limit = std::nullopt,
    attempt_report* report = nullptr, link_evidence* evidence = nullptr,
    std::chrono::steady_clock::time_point started = {}, bool priority = false);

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
    std::optional<std::string> hostname, std::size_t concurrency, cancel_flag_ref flag,
    std::shared_ptr<link_evidence> evidence = nullptr, bool known_open = false);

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
//
// With `evidence`, the stream tries again what link_evidence says to (a target's tries
// run one after another in its worker, within its batch), and, once every batch has
// been received, the targets kept for the closing round form one more batch. Targets
// of the first `small_batches` batches are never kept for it: their matches come first
// and carry their batch's label, so a target there that would be kept is tried once
// more at once instead (unless it waited as a pilot). `known_open`: every target's
// SYN-ACK came.
asio::awaitable<void> run_probe_stream(runtime& rt, batch_source source,
                                       std::shared_ptr<const run_config> config,
                                       std::optional<std::string> hostname, std::size_t concurrency,
                                       cancel_flag_ref flag, const batch_receiver& receive,
                                       std::size_t small_batches = 0,
                                       std::shared_ptr<link_evidence> evidence = nullptr,
                                       bool known_open = false);

// How many attempts may run at once for a requested concurrency: at least 1, and no
// more than the process can open sockets for (raising the soft descriptor limit
// towards the hard one when more are needed). The sockets that this process's other
// attempts hold count as ones it can open: they come back as those attempts end, and
// an attempt that finds none free waits for them (start_attempt_when_possible), so a
// sweep started while another runs is sized as if the two had started together.
std::size_t attempt_budget(std::uint64_t requested);

}  // namespace tessul::tcp
