// Internal: what a wait_interrupt is on Linux, for the waits that watch one.
#pragma once

#include "tessul/platform/linux/unique_fd.hpp"
#include "tessul/platform/wait_interrupt.hpp"

namespace tessul {

// An eventfd, readable once the interrupt is raised.
struct wait_interrupt::native {
    unique_fd fd;
};

// The eventfd a poll should watch besides its own descriptor, or -1 when there is
// none (no interrupt given, or none could be made).
inline int wait_interrupt_fd(const wait_interrupt* interrupt) noexcept {
    const auto* n = interrupt ? interrupt->native_object() : nullptr;
    return n ? n->fd.get() : -1;
}

}  // namespace tessul
