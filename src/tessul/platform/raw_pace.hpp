// How a run's raw probes (echo requests, SYNs) go out: their rate and the threads that
// share it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessul {

// `rate` a second in all (0: as fast as the senders can), from `senders` threads.
struct raw_pace {
    std::uint64_t rate = 0;
    std::size_t senders = 1;
};

}  // namespace tessul
