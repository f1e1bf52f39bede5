// The IPv4 neighbour table from rtnetlink (an RTM_GETNEIGH dump).
//
// Kernel state (ndm_state) → neighbor_state:
//   NUD_NOARP, NUD_PERMANENT    → permanent
//   NUD_REACHABLE               → reachable
//   NUD_STALE                   → stale
//   NUD_DELAY                   → delay
//   NUD_PROBE                   → probe
//   NUD_FAILED                  → unreachable
//   NUD_INCOMPLETE, NUD_NONE    → incomplete (as is any other value)
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <vector>

#include "tessul/platform/linux/neighbors_parse.hpp"
#include "tessul/platform/linux/unique_fd.hpp"
#include "tessul/platform/neighbors.hpp"

namespace tessul {
namespace {

// One receive waits at most this long; the whole dump may take at most dump_budget.
constexpr int receive_timeout_ms = 500;
constexpr auto dump_budget = std::chrono::seconds(2);
constexpr std::size_t receive_buffer_size = 64 * 1024;
constexpr std::uint32_t dump_sequence = neighbor_dump_sequence;

neighbor_state map_state(std::uint16_t nud) noexcept {
    if (nud & (NUD_NOARP | NUD_PERMANENT)) return neighbor_state::permanent;
    if (nud & NUD_REACHABLE) return neighbor_state::reachable;
    if (nud & NUD_STALE) return neighbor_state::stale;
    if (nud & NUD_DELAY) return neighbor_state::delay;
    if (nud & NUD_PROBE) return neighbor_state::probe;
    if (nud & NUD_FAILED) return neighbor_state::unreachable;
    return neighbor_state::incomplete;
}

bool send_dump_request(int fd) noexcept {
    struct {
        nlmsghdr header;
        ndmsg body;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ndmsg));
    request.header.nlmsg_type = RTM_GETNEIGH;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = dump_sequence;
    request.body.ndm_family = AF_INET;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t n;
    do {
        n = ::sendto(fd, &request, request.header.nlmsg_len, 0,
                     reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel));
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(request.header.nlmsg_len);
}

// One RTM_NEWNEIGH payload (ndmsg then attributes) appended to `rows`. Returns false
// when the payload is malformed. An IPv4 row without a 4-byte NDA_DST is left out.
bool parse_neighbor(const std::uint8_t* data, std::size_t size, std::vector<neighbor_row>& rows) {
    if (size < sizeof(ndmsg)) return false;
    ndmsg nd;
    std::memcpy(&nd, data, sizeof(nd));
    neighbor_row row;
    row.is_ipv4 = nd.ndm_family == AF_INET;
    row.state = map_state(nd.ndm_state);
    bool have_dst = false;
    for (std::size_t at = NLMSG_ALIGN(sizeof(ndmsg)); at + sizeof(rtattr) <= size;) {
        rtattr attr;
        std::memcpy(&attr, data + at, sizeof(attr));
        if (attr.rta_len < sizeof(rtattr) || at + attr.rta_len > size) return false;
        const std::uint8_t* payload = data + at + RTA_LENGTH(0);
        const std::size_t payload_size = attr.rta_len - RTA_LENGTH(0);
        if (attr.rta_type == NDA_DST && row.is_ipv4 && payload_size == 4) {
            std::uint32_t be;
            std::memcpy(&be, payload, 4);
            row.ipv4 = ntohl(be);
            have_dst = true;
        } else if (attr.rta_type == NDA_LLADDR) {
            row.lladdr.assign(payload, payload + payload_size);
        }
        at += RTA_ALIGN(attr.rta_len);
    }
    if (row.is_ipv4 && !have_dst) return true;
    rows.push_back(std::move(row));
    return true;
}

}  // namespace

// The messages of one received datagram, rows appended to `rows`.
batch_outcome parse_neighbor_batch(const std::uint8_t* data, std::size_t size,
                                   std::vector<neighbor_row>& rows) {
    for (std::size_t at = 0; at + sizeof(nlmsghdr) <= size;) {
        nlmsghdr header;
        std::memcpy(&header, data + at, sizeof(header));
        if (header.nlmsg_len < sizeof(nlmsghdr) || at + header.nlmsg_len > size) {
            return batch_outcome::failed;
        }
        if (header.nlmsg_seq == dump_sequence) {
            if (header.nlmsg_type == NLMSG_DONE) return batch_outcome::done;
            if (header.nlmsg_type == NLMSG_ERROR) return batch_outcome::failed;
            if (header.nlmsg_type == RTM_NEWNEIGH &&
                !parse_neighbor(data + at + NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN, rows)) {
                return batch_outcome::failed;
            }
        }
        at += NLMSG_ALIGN(header.nlmsg_len);
    }
    return batch_outcome::more;
}

// Contract: blocking, at most about dump_budget plus one receive timeout; nothing on
// any failure (socket, send, receive, time-out, truncated or malformed reply, or an
// error message from the kernel), never a partial table.
std::optional<std::vector<neighbor_row>> read_neighbor_table() {
    const unique_fd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!sock) return std::nullopt;
    const timeval timeout{0, receive_timeout_ms * 1000};
    if (::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0) {
        return std::nullopt;  // without the time-out a receive could block for ever
    }
    if (!send_dump_request(sock.get())) return std::nullopt;

    std::vector<std::uint8_t> buffer(receive_buffer_size);
    std::vector<neighbor_row> rows;
    const auto deadline = std::chrono::steady_clock::now() + dump_budget;
    while (std::chrono::steady_clock::now() < deadline) {
        sockaddr_nl sender{};
        socklen_t sender_size = sizeof(sender);
        const ssize_t n = ::recvfrom(sock.get(), buffer.data(), buffer.size(), MSG_TRUNC,
                                     reinterpret_cast<sockaddr*>(&sender), &sender_size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || static_cast<std::size_t>(n) > buffer.size()) return std::nullopt;
        if (sender.nl_pid != 0) continue;  // only the kernel answers a dump
        switch (parse_neighbor_batch(buffer.data(), static_cast<std::size_t>(n), rows)) {
            case batch_outcome::done: return rows;
            case batch_outcome::failed: return std::nullopt;
            case batch_outcome::more: break;
        }
    }
    return std::nullopt;
}

std::size_t neighbor_table_limit() {
    constexpr std::size_t usual = 1024;
    std::ifstream in("/proc/sys/net/ipv4/neigh/default/gc_thresh3");
    long long value = 0;
    if (!(in >> value) || value <= 0) return usual;
    return static_cast<std::size_t>(value);
}

}  // namespace tessul
