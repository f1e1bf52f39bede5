// Descriptors on Windows: sockets are kernel handles, and no per-process limit like
// RLIMIT_NOFILE caps them; a process may hold up to 2^24 handles (the handle table's
// limit), and what runs out first in practice is memory or the ephemeral ports, which
// a connect reports as a shortage of its own. So the room is that table's, less the
// handles open now and the reserve; there is no soft limit to raise.
#include "tessul/platform/descriptors.hpp"

#include <windows.h>

namespace tessul {

std::optional<std::uint64_t> descriptors_free(std::uint64_t, std::uint64_t reserve) {
    constexpr std::uint64_t most_handles = std::uint64_t{1} << 24;
    DWORD open = 0;
    if (!::GetProcessHandleCount(::GetCurrentProcess(), &open)) return std::nullopt;
    const std::uint64_t taken = std::uint64_t{open} + reserve;
    return taken < most_handles ? most_handles - taken : 0;
}

}  // namespace tessul
