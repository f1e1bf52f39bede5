// The ICMP echo pre-filter on a raw IPv4 socket.
#include "tessul/platform/icmp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_set>

namespace tessul {
namespace {

// A received datagram: the plain 20-byte IPv4 header, then the echo reply's first 8 bytes.
constexpr std::size_t reply_size = 28;
constexpr std::size_t source_offset = 12;
constexpr std::size_t type_offset = 20;
constexpr std::size_t identifier_offset = 24;

class raw_socket {
public:
    raw_socket() noexcept : fd_(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP)) {}
    ~raw_socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    raw_socket(const raw_socket&) = delete;
    raw_socket& operator=(const raw_socket&) = delete;
    int fd() const noexcept { return fd_; }

private:
    int fd_;
};

std::uint16_t read_be16(const std::uint8_t* p) noexcept {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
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

std::array<std::uint8_t, 8> icmp_echo_request(std::uint16_t identifier, std::uint16_t sequence) noexcept {
    std::uint32_t sum = 0x0800u + identifier + sequence;
    while (sum > 0xffffu) sum = (sum & 0xffffu) + (sum >> 16);
    const auto checksum = static_cast<std::uint16_t>(~sum);
    return {8,
            0,
            static_cast<std::uint8_t>(checksum >> 8),
            static_cast<std::uint8_t>(checksum),
            static_cast<std::uint8_t>(identifier >> 8),
            static_cast<std::uint8_t>(identifier),
            static_cast<std::uint8_t>(sequence >> 8),
            static_cast<std::uint8_t>(sequence)};
}

// Contract: reads at most the first 28 bytes of `data`; `data` may be null when `size`
// is 0. Options in the IPv4 header are not recognised (the offsets are fixed).
std::optional<std::uint32_t> parse_echo_reply(const std::uint8_t* data, std::size_t size,
                                              std::uint16_t identifier) noexcept {
    if (size < reply_size) return std::nullopt;
    if (data[type_offset] != 0) return std::nullopt;  // not an echo reply
    if (data[source_offset] == 127) return std::nullopt;
    if (read_be16(data + identifier_offset) != identifier) return std::nullopt;
    return (std::uint32_t{data[source_offset]} << 24) | (std::uint32_t{data[source_offset + 1]} << 16) |
           (std::uint32_t{data[source_offset + 2]} << 8) | std::uint32_t{data[source_offset + 3]};
}

// Contract: blocking; returns nothing at once when the raw socket cannot be opened,
// otherwise only after `window` has passed since the last request was sent. Each
// receive waits at most icmp_receive_slice, so the call overruns the window by at most
// about one slice. Sends block only as the socket layer does; their errors are ignored.
std::optional<std::vector<std::uint32_t>> icmp_alive_hosts(const std::vector<std::uint32_t>& hosts,
                                                           std::chrono::nanoseconds window) {
    raw_socket sock;
    if (sock.fd() < 0) return std::nullopt;
    const auto identifier = static_cast<std::uint16_t>(::getpid() & 0xffff);

    std::uint16_t sequence = 0;  // wraps from 65535 to 0
    for (const std::uint32_t host : hosts) {
        const auto request = icmp_echo_request(identifier, sequence++);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = 0;
        to.sin_addr.s_addr = htonl(host);
        (void)::sendto(sock.fd(), request.data(), request.size(), 0,
                       reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }

    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + window;
    std::unordered_set<std::uint32_t> alive;
    for (;;) {
        const auto remaining = deadline - clock::now();
        if (remaining <= clock::duration::zero()) break;
        const timeval timeout = receive_timeout(remaining);
        (void)::setsockopt(sock.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        // A longer datagram is truncated to the buffer and examined by its first 28 bytes.
        std::uint8_t buffer[reply_size];
        const ssize_t n = ::recv(sock.fd(), buffer, sizeof(buffer), 0);
        if (n < 0) {
            if (clock::now() < deadline) continue;
            break;
        }
        if (auto source = parse_echo_reply(buffer, static_cast<std::size_t>(n), identifier)) {
            alive.insert(*source);
        }
    }
    return std::vector<std::uint32_t>(alive.begin(), alive.end());
}

}  // namespace tessul
