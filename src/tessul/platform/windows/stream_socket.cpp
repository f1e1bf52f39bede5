// TCP stream sockets on Windows (Winsock).
#include "tessul/platform/stream_socket.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "tessul/platform/windows/winsock.hpp"

namespace tessul {
namespace {

SOCKET as_socket(native_socket s) noexcept { return static_cast<SOCKET>(s); }

// Running out of sockets, or of the memory and ephemeral ports a connection takes
// (Winsock reports both as no buffer space), passes when other sockets close.
bool is_shortage(int error) noexcept { return error == WSAEMFILE || error == WSAENOBUFS; }

// The connection state SIO_TCP_INFO reports (Windows 10 1703 and later); declared here
// since the compiler's headers only offer it for later targets than ours.
constexpr DWORD sio_tcp_info = _WSAIORW(IOC_VENDOR, 39);
enum tcp_state : int { tcp_fin_wait_1 = 5, tcp_closing = 8, tcp_last_ack = 9 };
struct tcp_info_v0 {
    int state;
    ULONG mss;
    ULONG64 connection_time_ms;
    BOOLEAN timestamps_enabled;
    ULONG rtt_us;
    ULONG min_rtt_us;
    ULONG bytes_in_flight;
    ULONG cwnd;
    ULONG snd_wnd;
    ULONG rcv_wnd;
    ULONG rcv_buf;
    ULONG64 bytes_out;
    ULONG64 bytes_in;
    ULONG bytes_reordered;
    ULONG bytes_retrans;
    ULONG fast_retrans;
    ULONG dup_acks_in;
    ULONG timeout_episodes;
    UCHAR syn_retrans;
};

}  // namespace

void close_native_socket(native_socket s) noexcept { ::closesocket(as_socket(s)); }

connect_state connect_state_now(native_socket s) noexcept {
    // The pending error is read first: a refusal then costs no select.
    int err = 0;
    int len = sizeof err;
    if (::getsockopt(as_socket(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) !=
            0 ||
        err != 0) {
        return connect_state::failed;
    }
    // A connect that failed shows in the exception set, not the write set.
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(as_socket(s), &writable);
    FD_SET(as_socket(s), &failed);
    timeval now{0, 0};
    const int n = ::select(0, nullptr, &writable, &failed, &now);
    if (n == SOCKET_ERROR) return connect_state::failed;
    if (n == 0) return connect_state::pending;
    if (FD_ISSET(as_socket(s), &failed)) return connect_state::failed;
    return FD_ISSET(as_socket(s), &writable) ? connect_state::connected : connect_state::pending;
}

connect_start start_connect(const socket_endpoint& to,
                            std::optional<std::uint32_t> linger_seconds) noexcept {
    connect_start out;
    if (!winsock_ready()) return out;
    sockaddr_storage storage{};
    int size = 0;
    if (to.v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(to.port);
        a->sin6_flowinfo = htonl(to.flow_info);
        a->sin6_scope_id = to.scope_id;
        std::memcpy(a->sin6_addr.s6_addr, to.ipv6.data(), to.ipv6.size());
        size = sizeof(sockaddr_in6);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(to.port);
        a->sin_addr.s_addr = htonl(to.ipv4);
        size = sizeof(sockaddr_in);
    }
    // Overlapped, as Asio's completion port wants the sockets it is given.
    socket_handle s(::WSASocketW(storage.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                 WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
    if (!s) {
        out.state =
            is_shortage(::WSAGetLastError()) ? connect_state::no_descriptor : connect_state::failed;
        return out;
    }
    if (linger_seconds) {
        // The field is 16 bits wide: a longer time is its largest value.
        const linger opt{1, static_cast<u_short>(std::min<std::uint32_t>(*linger_seconds, 0xffff))};
        if (::setsockopt(as_socket(s.get()), SOL_SOCKET, SO_LINGER,
                         reinterpret_cast<const char*>(&opt), sizeof opt) != 0) {
            return out;
        }
    }
    u_long non_blocking = 1;
    if (::ioctlsocket(as_socket(s.get()), FIONBIO, &non_blocking) != 0) return out;
    // The request always goes out; only then is any deadline looked at.
    auto state = connect_state::connected;
    if (::connect(as_socket(s.get()), reinterpret_cast<const sockaddr*>(&storage), size) != 0) {
        const int error = ::WSAGetLastError();
        if (error != WSAEWOULDBLOCK) {
            if (is_shortage(error)) out.state = connect_state::no_descriptor;
            return out;
        }
        state = connect_state_now(s.get());
    }
    if (state == connect_state::failed) return out;
    out.socket = std::move(s);
    out.state = state;
    return out;
}

void set_no_delay(native_socket s) noexcept {
    const BOOL on = TRUE;
    ::setsockopt(as_socket(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
                 sizeof on);
}

void set_linger_off(native_socket s) noexcept {
    const linger off{0, 0};
    ::setsockopt(as_socket(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&off),
                 sizeof off);
}

transfer send_some(native_socket s, const std::uint8_t* data, std::size_t size) noexcept {
    const int n = ::send(as_socket(s), reinterpret_cast<const char*>(data),
                         static_cast<int>(std::min<std::size_t>(size, INT_MAX)), 0);
    if (n > 0) return {transfer_status::done, static_cast<std::size_t>(n)};
    if (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK) {
        return {transfer_status::would_block, 0};
    }
    return {transfer_status::failed, 0};
}

transfer receive_some(native_socket s, std::uint8_t* data, std::size_t size) noexcept {
    const int n = ::recv(as_socket(s), reinterpret_cast<char*>(data),
                         static_cast<int>(std::min<std::size_t>(size, INT_MAX)), 0);
    if (n > 0) return {transfer_status::done, static_cast<std::size_t>(n)};
    if (n == 0) return {transfer_status::closed, 0};
    if (::WSAGetLastError() == WSAEWOULDBLOCK) return {transfer_status::would_block, 0};
    return {transfer_status::failed, 0};
}

bool has_unread_bytes(native_socket s) noexcept {
    u_long unread = 0;
    return ::ioctlsocket(as_socket(s), FIONREAD, &unread) == 0 && unread > 0;
}

bool shutdown_send(native_socket s) noexcept { return ::shutdown(as_socket(s), SD_SEND) == 0; }

// Nothing where the system has no SIO_TCP_INFO (before Windows 10 1703, and Wine):
// the caller then closes at once and the system ends the connection in the background.
std::optional<bool> awaiting_peer_ack(native_socket s) noexcept {
    DWORD version = 0;
    tcp_info_v0 info{};
    DWORD returned = 0;
    if (::WSAIoctl(as_socket(s), sio_tcp_info, &version, sizeof version, &info, sizeof info,
                   &returned, nullptr, nullptr) != 0 ||
        returned < sizeof info.state) {
        return std::nullopt;
    }
    return info.state == tcp_fin_wait_1 || info.state == tcp_closing || info.state == tcp_last_ack;
}

}  // namespace tessul
