// The ICMP echo pre-filter on a raw IPv4 socket.
#include "tessul/platform/icmp.hpp"
#include "tessul/platform/linux/raw_sending.hpp"
#include "tessul/platform/linux/unique_fd.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tessul {
namespace {

unique_fd open_raw_socket() noexcept {
    return unique_fd(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
}

// The receive time-out for `remaining` (> 0): one slice, else the whole milliseconds
// left, but never below 1 ms, since a zero time-out would mean no time-out at all.
timeval receive_timeout(std::chrono::nanoseconds remaining) noexcept {
    auto ms = std::chrono::floor<std::chrono::milliseconds>(remaining);
    if (ms > icmp_receive_slice) ms = icmp_receive_slice;
    if (ms < std::chrono::milliseconds(1)) ms = std::chrono::milliseconds(1);
    return timeval{0, static_cast<suseconds_t>(ms.count() * 1000)};
}

}  // namespace

bool icmp_socket_allowed() noexcept { return open_raw_socket().valid(); }

namespace {

using namespace raw_sending;

// Reads every reply already queued, without waiting.
void read_queued(int fd, std::uint16_t identifier, icmp_answers& alive) noexcept {
    for (;;) {
        std::uint8_t buffer[icmp_reply_size];
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (auto source = parse_echo_reply(buffer, static_cast<std::size_t>(n), identifier)) {
            alive.add(*source);
        }
    }
}

// Waits up to `limit` for a reply to arrive.
void wait_readable(int fd, std::chrono::milliseconds limit) noexcept {
    pollfd p{fd, POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(limit.count()));
}

}  // namespace

// Contract: blocking; returns nothing at once when the raw socket cannot be opened,
// otherwise only after `window` has passed since the last request was sent. Each
// receive waits at most icmp_receive_slice, so the call overruns the window by at most
// about one slice. The requests go out a batch to a system call, and replies are read
// after each batch, into a receive buffer sized for the host list; a request the
// kernel has no room for is retried after a pause (at most send_retries times, and
// most_send_pauses pauses in all); other send errors are ignored.
std::optional<std::vector<std::uint32_t>> icmp_alive_hosts(const std::vector<std::uint32_t>& hosts,
                                                           std::chrono::nanoseconds window,
                                                           const icmp_reply_handler& on_reply) {
    const unique_fd sock = open_raw_socket();
    if (!sock) return std::nullopt;
    const auto identifier = static_cast<std::uint16_t>(::getpid() & 0xffff);
    grow_receive_buffer(sock.get(), hosts.size());
    icmp_answers alive(on_reply);

    std::uint16_t sequence = 0;  // wraps from 65535 to 0
    int pauses = 0;
    send_batch<8> batch;
    auto send_queued = [&] {
        (void)batch.flush(
            sock.get(), pauses,
            [&] {
                read_queued(sock.get(), identifier, alive);
                wait_readable(sock.get(), send_pause);
            },
            [](std::size_t, int) {});
        read_queued(sock.get(), identifier, alive);
    };
    for (const std::uint32_t host : hosts) {
        const auto request = icmp_echo_request(identifier, sequence++);
        std::copy(request.begin(), request.end(), batch.add(host));
        if (batch.full()) send_queued();
    }
    if (batch.size() > 0) send_queued();

    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + window;
    for (;;) {
        const auto remaining = deadline - clock::now();
        if (remaining <= clock::duration::zero()) break;
        const timeval timeout = receive_timeout(remaining);
        (void)::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        // A longer datagram is truncated to the buffer and examined by its first 28 bytes.
        std::uint8_t buffer[icmp_reply_size];
        const ssize_t n = ::recv(sock.get(), buffer, sizeof(buffer), 0);
        if (n < 0) {
            if (clock::now() < deadline) continue;
            break;
        }
        if (auto source = parse_echo_reply(buffer, static_cast<std::size_t>(n), identifier)) {
            alive.add(*source);
        }
    }
    return alive.hosts();
}

}  // namespace tessul
