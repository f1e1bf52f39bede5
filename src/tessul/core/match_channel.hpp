// The bounded channel between a discovery run and the thread that streams its
// matches to Python.
#pragma once

#include <cstddef>

#include "tessul/core/channel.hpp"
#include "tessul/core/device_match.hpp"

namespace tessul {

inline constexpr std::size_t streaming_capacity = 256;

// Senders are the run's coroutines (a slow receiver slows the run); the receiver is
// the thread that calls back into Python.
class match_channel : public channel<device_match> {
public:
    explicit match_channel(std::size_t capacity = streaming_capacity) : channel(capacity) {}
};

}  // namespace tessul
