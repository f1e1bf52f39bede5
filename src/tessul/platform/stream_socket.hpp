// TCP stream sockets as a probe attempt uses them: a non-blocking connect whose outcome
// is read without waiting, direct sends and receives, and the close options. Plain
// values only: a Windows port implements the same functions over Winsock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "tessul/platform/socket.hpp"

namespace tessul {

// One socket address as plain values.
struct socket_endpoint {
    bool v6 = false;
    std::uint32_t ipv4 = 0;               // host byte order
    std::array<std::uint8_t, 16> ipv6{};  // network byte order
    std::uint16_t port = 0;
    std::uint32_t flow_info = 0;  // IPv6 only
    std::uint32_t scope_id = 0;   // IPv6 only
};

// Where a connection request stands. no_descriptor: the process may not open another
// socket right now (a shortage that passes when other sockets close).
enum class connect_state { connected, failed, pending, no_descriptor };

struct connect_start {
    socket_handle socket;  // held while connected or pending
    connect_state state = connect_state::failed;
};

// Opens a non-blocking stream socket, sets the linger option when given (in seconds,
// capped at what the platform's field holds) and sends the connection request. Most
// refusals, and loopback connects, are settled before it returns.
connect_start start_connect(const socket_endpoint& to,
                            std::optional<std::uint32_t> linger_seconds) noexcept;

// Where a started connect stands now, without waiting.
connect_state connect_state_now(native_socket s) noexcept;

// Sends small writes at once (no coalescing delay).
void set_no_delay(native_socket s) noexcept;

// Switches the linger option off: the close then returns at once and the system ends
// the connection in the background.
void set_linger_off(native_socket s) noexcept;

// The result of one send or receive that does not wait.
enum class transfer_status {
    done,         // `bytes` moved (at least one)
    would_block,  // nothing to move now; wait for readiness
    closed,       // the peer ended its side (receive only)
    failed        // reset, or any other error
};
struct transfer {
    transfer_status status = transfer_status::failed;
    std::size_t bytes = 0;
};

transfer send_some(native_socket s, const std::uint8_t* data, std::size_t size) noexcept;
transfer receive_some(native_socket s, std::uint8_t* data, std::size_t size) noexcept;

// True when received bytes wait unread (a close would then reset the connection).
bool has_unread_bytes(native_socket s) noexcept;

// Ends the sending side: the end of the stream goes out behind anything unsent.
bool shutdown_send(native_socket s) noexcept;

// After shutdown_send: true while the peer has yet to acknowledge what was sent and
// the end of the stream, false once it has (or the connection is gone); nothing when
// the connection's state cannot be read.
std::optional<bool> awaiting_peer_ack(native_socket s) noexcept;

}  // namespace tessul
