// Durations: exact millisecond counts, and waits bounded so that a clock can hold them.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

namespace tessul {

// Durations beyond this are treated as "30 years": far enough to mean never, near
// enough to add to a clock reading.
inline constexpr std::chrono::nanoseconds far_future = std::chrono::hours(24 * 365 * 30);

inline std::chrono::nanoseconds clamp_wait(std::chrono::nanoseconds d) noexcept {
    return d > far_future ? far_future : d;
}

// Milliseconds to a duration, exactly, for every 64-bit count. Past ~292 years a
// nanosecond count no longer fits; such waits are unbounded anyway.
constexpr std::chrono::nanoseconds millis(std::uint64_t ms) noexcept {
    constexpr std::uint64_t max_ms = std::numeric_limits<std::int64_t>::max() / 1'000'000;
    if (ms > max_ms) return std::chrono::nanoseconds::max();
    return std::chrono::seconds(ms / 1000) + std::chrono::nanoseconds((ms % 1000) * 1'000'000);
}

}  // namespace tessul
