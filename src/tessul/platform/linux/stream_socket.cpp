// TCP stream sockets on Linux.
#include "tessul/platform/stream_socket.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tessul {

void close_native_socket(native_socket s) noexcept { ::close(s); }

connect_state connect_state_now(native_socket s) noexcept {
    // One poll tells all three: a pending error (a refusal, the common case in a sweep)
    // shows as POLLERR, a connection as POLLOUT, and a connect still under way as
    // neither.
    pollfd p{s, POLLOUT, 0};
    if (::poll(&p, 1, 0) != 1) return connect_state::pending;
    if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return connect_state::failed;
    return (p.revents & POLLOUT) != 0 ? connect_state::connected : connect_state::pending;
}

connect_start start_connect(const socket_endpoint& to,
                            std::optional<std::uint32_t> linger_seconds) noexcept {
    sockaddr_storage storage{};
    socklen_t size = 0;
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
    connect_start out;
    socket_handle s(::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s) {
        out.state = errno == EMFILE || errno == ENFILE ? connect_state::no_descriptor
                                                       : connect_state::failed;
        return out;
    }
    if (linger_seconds) {
        const linger opt{1, static_cast<int>(std::min<std::uint32_t>(*linger_seconds, 0x7fffffff))};
        if (setsockopt(s.get(), SOL_SOCKET, SO_LINGER, &opt, sizeof opt) != 0) return out;
    }
    // The request always goes out; only then is any deadline looked at.
    auto state = connect_state::connected;
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&storage), size) != 0) {
        if (errno != EINPROGRESS) return out;
        state = connect_state_now(s.get());
    }
    if (state == connect_state::failed) return out;
    out.socket = std::move(s);
    out.state = state;
    return out;
}

void set_no_delay(native_socket s) noexcept {
    const int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void set_linger_off(native_socket s) noexcept {
    const linger off{0, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, &off, sizeof off);
}

transfer send_some(native_socket s, const std::uint8_t* data, std::size_t size) noexcept {
    for (;;) {
        const ssize_t n = ::send(s, data, size, MSG_NOSIGNAL);
        if (n > 0) return {transfer_status::done, static_cast<std::size_t>(n)};
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return {transfer_status::would_block, 0};
        return {transfer_status::failed, 0};
    }
}

transfer receive_some(native_socket s, std::uint8_t* data, std::size_t size) noexcept {
    for (;;) {
        const ssize_t n = ::recv(s, data, size, 0);
        if (n > 0) return {transfer_status::done, static_cast<std::size_t>(n)};
        if (n == 0) return {transfer_status::closed, 0};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {transfer_status::would_block, 0};
        return {transfer_status::failed, 0};
    }
}

bool has_unread_bytes(native_socket s) noexcept {
    int unread = 0;
    return ::ioctl(s, FIONREAD, &unread) == 0 && unread > 0;
}

bool shutdown_send(native_socket s) noexcept { return ::shutdown(s, SHUT_WR) == 0; }

std::optional<bool> awaiting_peer_ack(native_socket s) noexcept {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
    return info.tcpi_state == TCP_FIN_WAIT1 || info.tcpi_state == TCP_CLOSING ||
           info.tcpi_state == TCP_LAST_ACK;
}

}  // namespace tessul
