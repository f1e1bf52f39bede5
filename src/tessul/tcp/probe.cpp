// One TCP connect-and-probe attempt.
#include "tessul/tcp/probe.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <thread>

#include "tessul/core/blocking.hpp"

namespace tessul::tcp {

std::string target_text(const probe_target& t) {
    if (t.family == ip_family::v4) {
        return format_ipv4(static_cast<std::uint32_t>(t.address)) + ':' + std::to_string(t.port);
    }
    std::string out(1, '[');
    out += format_ipv6(t.address);
    if (t.scope_id != 0) {
        out += '%';
        out += std::to_string(t.scope_id);
    }
    out += "]:";
    out += std::to_string(t.port);
    return out;
}

namespace {

asio::ip::tcp::endpoint endpoint_of(const probe_target& t) {
    if (t.family == ip_family::v4) {
        return {asio::ip::address_v4(static_cast<std::uint32_t>(t.address)), t.port};
    }
    asio::ip::address_v6::bytes_type bytes;
    u128 a = t.address;
    for (int i = 15; i >= 0; --i) {
        bytes[static_cast<std::size_t>(i)] = static_cast<unsigned char>(a & 0xff);
        a >>= 8;
    }
    asio::ip::tcp::endpoint ep{asio::ip::address_v6(bytes, t.scope_id), t.port};
    reinterpret_cast<sockaddr_in6*>(ep.data())->sin6_flowinfo = htonl(t.flow_info);
    return ep;
}

// The socket and the deadline that may cancel its pending operation, shared with the
// timer's handler (both run on the attempt's strand).
struct attempt {
    explicit attempt(const asio::any_io_executor& ex) : socket(ex), timer(ex) {}
    asio::ip::tcp::socket socket;
    asio::steady_timer timer;
    bool expired = false;

    // Arms the deadline; false means "no deadline" (a sum too large to represent).
    void arm(const std::shared_ptr<attempt>& self, std::chrono::nanoseconds limit) {
        expired = false;
        if (limit >= far_future) {
            timer.cancel();
            return;
        }
        timer.expires_after(limit);
        timer.async_wait([self](std::error_code ec) {
            if (!ec) {
                self->expired = true;
                self->socket.cancel();
            }
        });
    }
};

// True when a connect started on fd has completed successfully by now.
bool connected_now(int fd) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) return false;
    int err = 0;
    socklen_t len = sizeof err;
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

// Opens the socket; when the process is out of descriptors, waits for one to be
// freed (briefly, a bounded number of times) rather than skipping the target.
bool open_socket(asio::ip::tcp::socket& s, const asio::ip::tcp::endpoint& ep) {
    for (int tries = 0; tries < 200; ++tries) {
        std::error_code ec;
        s.open(ep.protocol(), ec);
        if (!ec) return true;
        if (ec.value() != EMFILE && ec.value() != ENFILE) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

}  // namespace

asio::awaitable<std::optional<device_match>> probe_target_once(
    probe_target target, const probe_settings& s, const std::string* hostname) {
    using asio::use_awaitable;
    const auto none = std::optional<device_match>{};
    auto ex = co_await asio::this_coro::executor;
    auto a = std::make_shared<attempt>(ex);
    struct closer {
        std::shared_ptr<attempt> a;
        ~closer() {
            a->timer.cancel();
            std::error_code ignored;
            a->socket.close(ignored);
        }
    } close_at_end{a};

    const auto ep = endpoint_of(target);
    if (!open_socket(a->socket, ep)) co_return none;
    std::error_code ec;
    if (s.linger_seconds) {
        const int secs = static_cast<int>(std::min<std::uint32_t>(*s.linger_seconds, 0x7fffffff));
        a->socket.set_option(asio::socket_base::linger(true, secs), ec);
        if (ec) co_return none;
    }
    a->socket.non_blocking(true, ec);
    if (ec) co_return none;
    const int fd = a->socket.native_handle();

    // Connect: the request always goes out; only then is the deadline looked at.
    if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
        if (errno != EINPROGRESS) co_return none;
        const auto limit = clamp_wait(s.connect_timeout);
        if (limit <= std::chrono::nanoseconds::zero()) {
            if (!connected_now(fd)) co_return none;
        } else {
            a->arm(a, limit);
            co_await a->socket.async_wait(asio::socket_base::wait_write,
                                          asio::redirect_error(use_awaitable, ec));
            a->timer.cancel();
            // A connect that completed before the deadline counts, even when the
            // deadline's handler happened to run first.
            if (!connected_now(fd)) co_return none;
        }
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    device_match m{transport::tcp, target_text(target), std::nullopt, {}};
    if (hostname) m.info.emplace("hostname", *hostname);
    if (!s.probe_command) co_return m;

    // Exchange: one deadline for writing the command and reading the whole answer.
    a->arm(a, clamp_wait(s.io_timeout));
    if (!s.probe_command->empty()) {
        const std::size_t n = co_await asio::async_write(
            a->socket, asio::buffer(*s.probe_command), asio::redirect_error(use_awaitable, ec));
        if (ec || n == 0 || a->expired) co_return none;
    }
    byte_string answer;
    answer.reserve(response_read_chunk);
    std::array<std::uint8_t, response_read_chunk> chunk;
    for (;;) {
        const std::size_t n = co_await a->socket.async_read_some(
            asio::buffer(chunk), asio::redirect_error(use_awaitable, ec));
        if (a->expired) co_return none;  // the answer did not end in time
        answer.insert(answer.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        if (ec || n == 0) break;  // closed by the peer, or reset: keep what came
    }
    a->timer.cancel();
    if (answer.empty()) co_return none;
    if (s.response_filter &&
        std::search(answer.begin(), answer.end(), s.response_filter->begin(),
                    s.response_filter->end()) == answer.end()) {
        co_return none;
    }
    m.response = std::move(answer);
    co_return m;
}

}  // namespace tessul::tcp
