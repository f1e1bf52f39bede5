// The owner of one file descriptor.
#pragma once

#include <unistd.h>

#include "tessul/core/unique_handle.hpp"

namespace tessul {

struct fd_traits {
    using value_type = int;
    static constexpr int none = -1;
    static bool held(int fd) noexcept { return fd >= 0; }
    static void close(int fd) noexcept { ::close(fd); }
};

// Move-only; closes what it holds when destroyed or reset. -1 is "nothing held".
// release() hands the descriptor over (to an Asio socket, say) without closing it.
using unique_fd = unique_handle<fd_traits>;

}  // namespace tessul
