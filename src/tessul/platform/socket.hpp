// A socket as the operating system names it, and its owner.
#pragma once

#include <cstdint>

#include "tessul/core/unique_handle.hpp"

namespace tessul {

// The operating system's name for a socket (a descriptor; a SOCKET on Windows).
#if defined(_WIN32)
using native_socket = std::uintptr_t;
inline constexpr native_socket no_native_socket = ~std::uintptr_t{0};
#else
using native_socket = int;
inline constexpr native_socket no_native_socket = -1;
#endif

// Closes a socket; what the close does (a reset, a graceful end, a wait for the linger
// time) follows the options set on it.
void close_native_socket(native_socket s) noexcept;

struct native_socket_traits {
    using value_type = native_socket;
    static constexpr native_socket none = no_native_socket;
    static bool held(native_socket s) noexcept { return s != no_native_socket; }
    static void close(native_socket s) noexcept { close_native_socket(s); }
};

// Owns one socket and closes it when destroyed, unless it was released.
using socket_handle = unique_handle<native_socket_traits>;

}  // namespace tessul
