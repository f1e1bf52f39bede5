// The ICMP echo pre-filter on a raw IPv4 socket (administrator rights).
#include "tessul/platform/icmp.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

#include "tessul/core/token_bucket.hpp"
#include "tessul/platform/socket.hpp"
#include "tessul/platform/windows/winsock.hpp"

namespace tessul {
namespace {

// Room in the receive queue for every answer of a host list (within bounds), so that
// none is dropped while the requests still go out.
constexpr std::size_t answer_charge = 1024;
constexpr std::size_t least_receive_buffer = 256 * 1024;
constexpr std::size_t most_receive_buffer = 64 * 1024 * 1024;

// Queued answers are read after every this many sends.
constexpr std::size_t sends_between_reads = 32;

// A send the system has no buffer for is tried again after a pause, a few times; the
// pauses of one call are bounded in number as well.
constexpr auto send_pause = std::chrono::milliseconds(1);
constexpr int send_retries = 10;
constexpr int most_send_pauses = 2000;

SOCKET as_socket(const socket_handle& s) noexcept { return static_cast<SOCKET>(s.get()); }

// Overlapped, as the receive time-out needs; bound to any address so that it receives
// even before its first send (an empty host list sends nothing).
socket_handle open_raw_socket() noexcept {
    if (!winsock_ready()) return {};
    socket_handle s(::WSASocketW(AF_INET, SOCK_RAW, IPPROTO_ICMP, nullptr, 0,
                                 WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
    if (!s) return s;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    (void)::bind(as_socket(s), reinterpret_cast<const sockaddr*>(&any), sizeof any);
    return s;
}

void grow_receive_buffer(const socket_handle& s, std::size_t answers) noexcept {
    const std::size_t wanted =
        std::clamp(answers * answer_charge, least_receive_buffer, most_receive_buffer);
    int current = 0;
    int len = sizeof current;
    if (::getsockopt(as_socket(s), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&current),
                     &len) == 0 &&
        static_cast<std::size_t>(current) >= wanted) {
        return;
    }
    const int value = static_cast<int>(wanted);
    (void)::setsockopt(as_socket(s), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&value),
                       sizeof value);
}

// Waits up to `limit` for a datagram to arrive; true when one is there.
bool wait_readable(const socket_handle& s, std::chrono::milliseconds limit) noexcept {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(as_socket(s), &readable);
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
    timeval timeout{static_cast<long>(us / 1000000), static_cast<long>(us % 1000000)};
    return ::select(0, &readable, nullptr, nullptr, &timeout) == 1;
}

// Receives one datagram, examined by its first icmp_reply_size bytes (a longer one fills
// the buffer and is reported as too long).
void receive_one(const socket_handle& s, std::uint16_t identifier, icmp_answers& alive) noexcept {
    std::uint8_t buffer[icmp_reply_size];
    int n = ::recv(as_socket(s), reinterpret_cast<char*>(buffer), sizeof buffer, 0);
    if (n == SOCKET_ERROR) {
        if (::WSAGetLastError() != WSAEMSGSIZE) return;
        n = static_cast<int>(sizeof buffer);
    }
    if (auto source = parse_echo_reply(buffer, static_cast<std::size_t>(n), identifier)) {
        alive.add(*source);
    }
}

// Reads every reply already queued, without waiting.
void read_queued(const socket_handle& s, std::uint16_t identifier, icmp_answers& alive) noexcept {
    while (wait_readable(s, std::chrono::milliseconds(0))) receive_one(s, identifier, alive);
}

}  // namespace

bool icmp_socket_allowed() noexcept { return open_raw_socket().valid(); }

// Contract: blocking; returns nothing at once when the raw socket cannot be opened,
// otherwise only after `window` has passed since the last request was sent. Each wait
// lasts at most icmp_receive_slice (a select, with the socket's receive time-out set
// to the same as a backstop), so the call overruns the window by about one slice at
// most. Replies are read while the requests are still going out; a request the system
// has no buffer for is retried after a pause; other send errors are ignored.
std::optional<std::vector<std::uint32_t>> icmp_alive_hosts(const std::vector<std::uint32_t>& hosts,
                                                           std::chrono::nanoseconds window,
                                                           const icmp_reply_handler& on_reply,
                                                           const raw_pace& pace) {
    const socket_handle sock = open_raw_socket();
    if (!sock) return std::nullopt;
    const auto identifier = static_cast<std::uint16_t>(::GetCurrentProcessId() & 0xffff);
    grow_receive_buffer(sock, hosts.size());
    icmp_answers alive(on_reply);

    // The requests go out from this thread alone, at the pace's rate in all.
    using clock = std::chrono::steady_clock;
    token_bucket bucket(pace.rate, std::max<std::uint64_t>(pace.rate / 1000, 16), clock::now());
    std::uint16_t sequence = 0;  // wraps from 65535 to 0
    std::size_t since_read = 0;
    int pauses = 0;
    for (const std::uint32_t host : hosts) {
        while (pace.rate != 0 && bucket.take(1, clock::now()) == 0) {
            read_queued(sock, identifier, alive);
            (void)wait_readable(
                sock, std::chrono::ceil<std::chrono::milliseconds>(bucket.wait(clock::now())));
        }
        const auto request = icmp_echo_request(identifier, sequence++);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = 0;
        to.sin_addr.s_addr = htonl(host);
        for (int attempt = 0;; ++attempt) {
            const int sent =
                ::sendto(as_socket(sock), reinterpret_cast<const char*>(request.data()),
                         static_cast<int>(request.size()), 0,
                         reinterpret_cast<const sockaddr*>(&to), sizeof to);
            if (sent != SOCKET_ERROR) break;
            if (::WSAGetLastError() != WSAENOBUFS || attempt >= send_retries ||
                pauses == most_send_pauses) {
                break;
            }
            ++pauses;
            read_queued(sock, identifier, alive);
            (void)wait_readable(sock, send_pause);
        }
        if (++since_read == sends_between_reads) {
            since_read = 0;
            read_queued(sock, identifier, alive);
        }
    }

    const auto deadline = clock::now() + window;
    for (;;) {
        const auto remaining = deadline - clock::now();
        if (remaining <= clock::duration::zero()) break;
        // One slice, else the whole milliseconds left, but never below 1 ms: a zero
        // time-out would mean none at all.
        auto ms = std::chrono::floor<std::chrono::milliseconds>(remaining);
        ms = std::clamp(ms, std::chrono::milliseconds(1),
                        std::chrono::milliseconds(icmp_receive_slice));
        const DWORD timeout = static_cast<DWORD>(ms.count());
        (void)::setsockopt(as_socket(sock), SOL_SOCKET, SO_RCVTIMEO,
                           reinterpret_cast<const char*>(&timeout), sizeof timeout);
        if (wait_readable(sock, ms)) receive_one(sock, identifier, alive);
    }
    return alive.hosts();
}

}  // namespace tessul
