// What a run learns of its network from its attempts.
#include "tessul/tcp/link_evidence.hpp"

#include <algorithm>
#include <utility>

namespace tessul::tcp {

std::chrono::nanoseconds link_evidence::slow_link_limit() const noexcept {
    const auto configured = clamp_wait(configured_);
    const auto tenfold = configured < far_future / 10 ? configured * 10 : far_future;
    return std::max(configured,
                    std::min<std::chrono::nanoseconds>(tenfold, std::chrono::seconds(2)));
}

std::chrono::nanoseconds link_evidence::pilot_wait() const noexcept {
    const auto configured = clamp_wait(configured_);
    const auto fourfold = configured < far_future / 4 ? configured * 4 : far_future;
    return std::min(fourfold, slow_link_limit());
}

void link_evidence::round_trip_changed() {
    const auto configured = clamp_wait(configured_);
    auto out = configured;
    if (srtt_ > std::chrono::nanoseconds::zero())
        out = std::max(out, std::min(slow_link_limit(), 2 * srtt_));
    timeout_ns_.store(out.count(), std::memory_order_relaxed);
}

std::chrono::nanoseconds link_evidence::timeout(unsigned tries, bool known_open) const {
    const auto configured = clamp_wait(configured_);
    const auto limit = slow_link_limit();
    std::chrono::nanoseconds out(timeout_ns_.load(std::memory_order_relaxed));
    if (known_open) {
        auto backoff = configured;
        for (unsigned i = 0; i < tries && backoff < limit; ++i) backoff *= 2;
        out = std::max(out, std::min(backoff, limit));
    }
    return out;
}

void link_evidence::answered(std::chrono::nanoseconds rtt) {
    std::lock_guard lock(mutex_);
    ++answers_;
    ++answered_since_;
    any_answer_.store(true, std::memory_order_relaxed);
    srtt_ = srtt_ == std::chrono::nanoseconds::zero() ? rtt : srtt_ + (rtt - srtt_) / 8;
    round_trip_changed();
}

void link_evidence::seed_round_trip(std::chrono::nanoseconds rtt) {
    std::lock_guard lock(mutex_);
    srtt_ = std::max(srtt_, rtt);
    round_trip_changed();
}

void link_evidence::late_answer(std::chrono::nanoseconds rtt) {
    std::lock_guard lock(mutex_);
    ++answers_;
    any_answer_.store(true, std::memory_order_relaxed);
    late_ = true;
    srtt_ = std::max(srtt_, rtt);
    round_trip_changed();
}

void link_evidence::retried(bool answered) {
    if (!answered) return;
    std::lock_guard lock(mutex_);
    loss_ = true;
    loss_flag_.store(true, std::memory_order_relaxed);
}

void link_evidence::calibrated(bool answered) {
    if (answered) return;
    std::lock_guard lock(mutex_);
    loss_ = true;
    loss_flag_.store(true, std::memory_order_relaxed);
}

bool link_evidence::retry_now(unsigned tries, bool known_open) {
    if (known_open) return tries < known_open_tries;
    if (tries >= lossy_tries) return false;
    // A slow link alone is no reason to try again.
    if (loss_flag_.load(std::memory_order_relaxed)) return true;
    if (tries > 1 || !any_answer_.load(std::memory_order_relaxed)) return false;
    std::lock_guard lock(mutex_);
    if (samples_left_ == 0) return false;
    --samples_left_;
    return true;
}

bool link_evidence::calibrate_now() {
    std::lock_guard lock(mutex_);
    if (loss_) return false;  // known already
    if (calibrations_done_ >= calibrations && answered_since_ < calibration_every) return false;
    ++calibrations_done_;
    answered_since_ = 0;
    return true;
}

bool link_evidence::pilot_now(bool priority) {
    if (any_answer_.load(std::memory_order_relaxed) || at_once_.load(std::memory_order_relaxed))
        return false;
    if (priority) return true;
    if (pilots_done_.load(std::memory_order_relaxed)) return false;
    std::lock_guard lock(mutex_);
    if (answers_ > 0 || pilots_started_ >= pilots) return false;
    if (++pilots_started_ == pilots) pilots_done_.store(true, std::memory_order_relaxed);
    return true;
}

void link_evidence::defer(const probe_target& target) {
    std::lock_guard lock(mutex_);
    if (deferred_.size() < deferred_limit) deferred_.push_back(target);
}

std::vector<probe_target> link_evidence::take_deferred() {
    std::lock_guard lock(mutex_);
    if (!loss_ && !late_) return {};
    return std::exchange(deferred_, {});
}

bool link_evidence::any_answer() const {
    std::lock_guard lock(mutex_);
    return answers_ > 0;
}

bool link_evidence::loss_seen() const {
    std::lock_guard lock(mutex_);
    return loss_ || late_;
}

}  // namespace tessul::tcp
