// A token bucket: paces events to a rate, with a bounded burst.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tessul {

// Tokens accrue at `rate` per second up to `burst`; the bucket starts full. Time is
// passed in, so that callers (and tests) choose the clock. Not thread-safe.
class token_bucket {
public:
    using clock = std::chrono::steady_clock;

    token_bucket(std::uint64_t rate, std::uint64_t burst, clock::time_point now) noexcept
        : interval_(rate == 0 ? std::chrono::nanoseconds(1'000'000'000)
                              : std::chrono::nanoseconds(std::max<std::int64_t>(
                                    1, 1'000'000'000 / static_cast<std::int64_t>(rate)))),
          burst_(std::max<std::uint64_t>(burst, 1)),
          // The instant the bucket was empty: `burst` intervals ago means full now.
          empty_at_(now - interval_ * static_cast<std::int64_t>(burst_)) {}

    // Takes up to `wanted` tokens available at `now`; returns how many were taken.
    std::size_t take(std::size_t wanted, clock::time_point now) noexcept {
        const auto floor = now - interval_ * static_cast<std::int64_t>(burst_);
        if (empty_at_ < floor) empty_at_ = floor;  // full: surplus time is lost
        if (now < empty_at_) return 0;
        const auto available = static_cast<std::uint64_t>((now - empty_at_) / interval_);
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(available, wanted));
        empty_at_ += interval_ * static_cast<std::int64_t>(n);
        return n;
    }

    // How long from `now` until a token is available (zero when one is).
    [[nodiscard]] clock::duration wait(clock::time_point now) const noexcept {
        const auto next = empty_at_ + interval_;
        return next <= now ? clock::duration::zero() : next - now;
    }

private:
    std::chrono::nanoseconds interval_;  // time per token
    std::uint64_t burst_;
    clock::time_point empty_at_;
};

}  // namespace tessul
