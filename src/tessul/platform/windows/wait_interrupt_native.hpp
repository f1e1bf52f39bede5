// Internal: what a wait_interrupt is on Windows, for the waits that watch one.
#pragma once

#include <windows.h>

#include "tessul/platform/wait_interrupt.hpp"
#include "tessul/platform/windows/kernel_handle.hpp"

namespace tessul {

// A manual-reset event, set once the interrupt is raised and never reset.
struct wait_interrupt::native {
    kernel_handle event;
};

// The event a wait should watch besides what it waits for, or null when there is
// none (no interrupt given, or none could be made).
inline HANDLE wait_interrupt_event(const wait_interrupt* interrupt) noexcept {
    const auto* n = interrupt ? interrupt->native_object() : nullptr;
    return n ? n->event.get() : nullptr;
}

}  // namespace tessul
