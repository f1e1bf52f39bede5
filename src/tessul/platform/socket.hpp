// A socket as the operating system names it, and its owner.
#pragma once

#include <cstdint>
#include <utility>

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

// Owns one socket and closes it when destroyed, unless it was released.
class socket_handle {
public:
    socket_handle() noexcept = default;
    explicit socket_handle(native_socket s) noexcept : s_(s) {}
    socket_handle(socket_handle&& other) noexcept : s_(other.release()) {}
    socket_handle& operator=(socket_handle&& other) noexcept {
        if (this != &other) {
            reset();
            s_ = other.release();
        }
        return *this;
    }
    socket_handle(const socket_handle&) = delete;
    socket_handle& operator=(const socket_handle&) = delete;
    ~socket_handle() { reset(); }

    [[nodiscard]] native_socket get() const noexcept { return s_; }
    explicit operator bool() const noexcept { return s_ != no_native_socket; }
    native_socket release() noexcept { return std::exchange(s_, no_native_socket); }
    void reset() noexcept {
        if (s_ != no_native_socket) close_native_socket(std::exchange(s_, no_native_socket));
    }

private:
    native_socket s_ = no_native_socket;
};

}  // namespace tessul
