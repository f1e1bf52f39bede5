// How many more descriptors (sockets, files) the process may open.
#pragma once

#include <cstdint>
#include <optional>

namespace tessul {

// The descriptors the process may still open while keeping `reserve` for everything
// else. When fewer than `wanted` are free, the soft limit is first raised towards the
// hard one to make room for them. Nothing when the limit cannot be read.
std::optional<std::uint64_t> descriptors_free(std::uint64_t wanted, std::uint64_t reserve);

}  // namespace tessul
