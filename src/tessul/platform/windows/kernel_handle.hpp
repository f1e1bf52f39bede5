// The owner of one Windows kernel object handle (a file, an event).
#pragma once

#include <windows.h>

#include "tessul/core/unique_handle.hpp"

namespace tessul {

// CreateFileW says "nothing" with INVALID_HANDLE_VALUE and CreateEventW with null:
// both hold nothing.
struct kernel_handle_traits {
    using value_type = HANDLE;
    static constexpr HANDLE none = nullptr;
    static bool held(HANDLE h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }
    static void close(HANDLE h) noexcept { ::CloseHandle(h); }
};

using kernel_handle = unique_handle<kernel_handle_traits>;

}  // namespace tessul
