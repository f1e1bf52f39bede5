// What a run learns of its network from its attempts: loss, the round trip, and what
// is tried again because of them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "tessul/core/time.hpp"
#include "tessul/tcp/attempt.hpp"

namespace tessul::tcp {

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

}  // namespace tessul::tcp
