// One TCP connect-and-probe attempt.
#include "tessul/tcp/attempt.hpp"

#include <algorithm>
#include <array>
#include <asio/async_result.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <system_error>
#include <utility>

#include "tessul/core/deadline.hpp"
#include "tessul/core/time.hpp"
#include "tessul/platform/descriptors.hpp"
#include "tessul/tcp/link_evidence.hpp"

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

socket_endpoint endpoint_of(const probe_target& t) noexcept {
    socket_endpoint ep;
    ep.port = t.port;
    if (t.family == ip_family::v4) {
        ep.ipv4 = static_cast<std::uint32_t>(t.address);
        return ep;
    }
    ep.v6 = true;
    u128 a = t.address;
    for (int i = 15; i >= 0; --i) {
        ep.ipv6[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(a & 0xff);
        a >>= 8;
    }
    ep.flow_info = t.flow_info;
    ep.scope_id = t.scope_id;
    return ep;
}

// The socket as the platform's socket functions take it (on Windows Asio wraps it).
native_socket native_of(asio::ip::tcp::socket& s) noexcept {
    return static_cast<native_socket>(s.native_handle());
}

asio::ip::tcp protocol_of(const probe_target& t) noexcept {
    return t.family == ip_family::v4 ? asio::ip::tcp::v4() : asio::ip::tcp::v6();
}

// The socket and the deadline that may cancel its pending wait, shared with the
// deadline's handler. Only made for attempts that have to wait: most refused or
// loopback connects are settled without it.
//
// The attempt's coroutine, its socket's waits and its deadline's handler all run on the
// coroutine's executor (a lane of the runtime, or a strand), one at a time: the
// deadline's contract (core/deadline.hpp). A deadline that fires while the coroutine is
// about to wait must still end that wait, so a wait begun after the current arming
// fired completes at once with operation_aborted; a firing of an earlier arming does
// nothing, so it never cancels a later wait or touches a socket closed meanwhile.
struct attempt {
    explicit attempt(const asio::any_io_executor& ex) : socket(ex), limit(ex) {}
    attempt(const attempt&) = delete;
    attempt& operator=(const attempt&) = delete;
    // An attempt that ends early (a failed connect, or its run abandoned) closes the
    // socket here: a linger time above zero would make that close block the thread,
    // so the option is switched off first and the kernel ends the connection in the
    // background.
    ~attempt() {
        if (lingering && socket.is_open()) set_linger_off(native_of(socket));
    }
    bool lingering = false;  // the socket's linger option is on with a time above zero
    asio::ip::tcp::socket socket;
    deadline limit;  // its firing cancels the socket's pending wait

    // Arms the deadline for `limit` from now; the pending handler holds `self`.
    void arm(const std::shared_ptr<attempt>& self, std::chrono::nanoseconds after) {
        limit.arm(self, after, [s = &socket] {
            std::error_code ignored;  // the throwing form would end the runtime thread
            s->cancel(ignored);
        });
    }

    // Waits until the socket is ready for `what`; cancelled (operation_aborted) by the
    // current arming's firing, also one that came before the wait began.
    template <class Token>
    auto async_ready(asio::socket_base::wait_type what, Token&& token) {
        return asio::async_initiate<Token, void(std::error_code)>(
            [this, what](auto handler) {
                if (limit.expired()) {
                    asio::post(socket.get_executor(), [h = std::move(handler)]() mutable {
                        std::move(h)(std::error_code(asio::error::operation_aborted));
                    });
                    return;
                }
                socket.async_wait(what, std::move(handler));
            },
            token);
    }

    // Closes the connection at once; a deadline already queued no longer applies.
    void close() {
        limit.disarm();
        std::error_code ignored;
        socket.close(ignored);  // no handler touches the socket once disarmed
    }
};

}  // namespace

connect_start start_attempt(const probe_target& target, const run_config& c) {
    return start_connect(endpoint_of(target), c.linger_seconds);
}

device_match tcp_match(const probe_target& target, const std::string* hostname) {
    device_match m{transport::tcp, target_text(target), std::nullopt, {}};
    if (hostname) m.info.emplace("hostname", *hostname);
    return m;
}

asio::awaitable<connect_start> start_attempt_when_possible(const probe_target& target,
                                                           const run_config& s) {
    connect_start start = start_attempt(target, s);
    if (start.state != connect_state::no_descriptor) co_return start;
    // While other attempts of this process hold sockets, wait for one of them to end
    // (without blocking a runtime thread, whose timers and sockets are what frees
    // them) and try again. Descriptors held by anything else may never come back:
    // then the attempt is given up after one more try, like any socket that cannot
    // be made, rather than waiting out the limit.
    asio::steady_timer pause(co_await asio::this_coro::executor);
    const auto give_up = std::chrono::steady_clock::now() + descriptor_wait_limit;
    while (std::chrono::steady_clock::now() < give_up) {
        const bool others_hold = descriptor_hold::held() > 0;
        if (others_hold) {
            pause.expires_after(std::chrono::milliseconds(5));
            co_await pause.async_wait(asio::use_awaitable);
        }
        connect_start again = start_attempt(target, s);
        if (again.state != connect_state::no_descriptor) co_return again;
        if (!others_hold) break;
    }
    co_return connect_start{{}, connect_state::failed};
}

namespace {

// Waits, without blocking the thread, for what a close with the linger option on would
// wait for: until the peer has acknowledged everything sent and the end of the stream
// (the FIN goes out now, behind any unsent data), or `limit` passes. The connection's
// state is polled, at first every millisecond, backing off to every 50 ms. Unread
// bytes make the close reset the connection at once, lingering or not: then there is
// nothing to wait for.
asio::awaitable<void> wait_out_linger(const std::shared_ptr<attempt>& a,
                                      std::chrono::seconds limit) {
    const native_socket s = native_of(a->socket);
    if (has_unread_bytes(s)) co_return;
    if (!shutdown_send(s)) co_return;
    const auto until = std::chrono::steady_clock::now() + limit;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    auto step = std::chrono::milliseconds(1);
    for (;;) {
        // Done once all is acknowledged, the connection is gone, or its state cannot be read.
        if (awaiting_peer_ack(s) != std::optional<bool>(true)) co_return;
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) co_return;
        pause.expires_after(std::min<std::chrono::steady_clock::duration>(step, until - now));
        std::error_code ec;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        step = std::min(step * 2, std::chrono::milliseconds(50));
    }
}

// The calling thread's buffer for reading answers into, used only between two
// suspensions of an attempt. Kept out of the attempt's coroutine frame, which is
// allocated for every attempt and with it would be over 4 KiB, beyond the sizes that
// Asio's and the C library's per-thread caches serve.
std::uint8_t* thread_read_buffer() {
    thread_local std::array<std::uint8_t, response_read_chunk> buffer;
    return buffer.data();
}

// Closes a lingering connection as its linger setting asks, never blocking the thread.
asio::awaitable<void> close_lingering(const std::shared_ptr<attempt>& a, const run_config& s) {
    a->limit.disarm();
    co_await wait_out_linger(a, std::chrono::seconds(*s.linger_seconds));
    // What was to be waited for is over: the close itself must not wait again.
    set_linger_off(native_of(a->socket));
    a->close();
}

}  // namespace

asio::awaitable<std::optional<device_match>> finish_attempt(
    connect_start start, probe_target target, const run_config& s, const std::string* hostname,
    std::optional<std::chrono::nanoseconds> connect_limit, attempt_report* report,
    link_evidence* evidence, std::chrono::steady_clock::time_point started, bool priority) {
    using asio::use_awaitable;
    const auto none = std::optional<device_match>{};
    if (start.state == connect_state::failed || start.state == connect_state::no_descriptor) {
        co_return none;
    }
    const bool pending = start.state == connect_state::pending;
    // Past the connect: a command to exchange, or a lingering close to wait out.
    const bool exchange = s.probe_command != nullptr || lingers(s);
    const auto limit = clamp_wait(connect_limit ? *connect_limit : s.connect_timeout);
    if (pending && limit <= std::chrono::nanoseconds::zero()) {
        if (report) report->timed_out = true;
        co_return none;
    }
    // The attempt's socket object and deadline, made once, for an attempt that waits:
    // most refused or loopback connects without a command go without.
    std::shared_ptr<attempt> a;
    if (pending || exchange) {
        a = std::make_shared<attempt>(co_await asio::this_coro::executor);
        a->lingering = lingers(s);
        std::error_code ec;
        a->socket.assign(protocol_of(target), start.socket.get(), ec);
        if (ec) co_return none;  // the descriptor is still ours, and closes on the way out
        (void)start.socket.release();
    }
    if (pending) {
        if (started == std::chrono::steady_clock::time_point{})
            started = std::chrono::steady_clock::now();
        std::error_code ec;
        a->arm(a, limit);
        co_await a->async_ready(asio::socket_base::wait_write,
                                asio::redirect_error(use_awaitable, ec));
        // A connect that completed before the deadline counts, even when the
        // deadline's handler happened to run first.
        connect_state now = connect_state_now(native_of(a->socket));
        // A deadline already queued no longer applies; where the exchange's follows at
        // once, the wait is left for its arming to replace.
        if (now == connect_state::connected && s.probe_command) {
            a->limit.forget();
        } else {
            a->limit.disarm();
        }
        // A pilot: a connect that timed out while the run has seen no answer waits on,
        // in its own slot, until link_evidence::pilot_wait() after its start. An answer
        // then is the link's round trip, which no attempt of a run that only times out
        // would otherwise learn, and the attempt goes on from it as any other.
        bool late = false;
        if (now == connect_state::pending && evidence && evidence->pilot_now(priority)) {
            if (report) report->pilot = true;
            const auto left = started + evidence->pilot_wait() - std::chrono::steady_clock::now();
            if (left > std::chrono::nanoseconds::zero()) {
                a->arm(a, left);
                co_await a->async_ready(asio::socket_base::wait_write,
                                        asio::redirect_error(use_awaitable, ec));
                a->limit.disarm();
                now = connect_state_now(native_of(a->socket));
                late = now != connect_state::pending;
                if (late) evidence->late_answer(std::chrono::steady_clock::now() - started);
            }
        }
        if (report && now != connect_state::pending && !late) {
            report->answered = true;
            report->refused = now == connect_state::failed;
            report->rtt = std::chrono::steady_clock::now() - started;
        }
        if (report && now == connect_state::pending) report->timed_out = true;
        if (now != connect_state::connected) co_return none;
    }
    set_no_delay(a ? native_of(a->socket) : start.socket.get());

    device_match m = tcp_match(target, hostname);
    // Without a command or a close to wait out, the socket closes on the way out.
    if (!exchange) co_return m;
    // Exchange: one deadline for writing the command and reading the answer. Nothing
    // when the command could not be written in time; otherwise the answer as it stands
    // when the peer closed or reset, when max_answer_bytes had come, or when the
    // deadline passed (a device that answers and keeps the connection open, as most
    // instruments do). The socket is written and read directly; the reactor is only
    // asked to wait when it is not ready, which a short command and a prompt answer
    // rarely need.
    std::optional<byte_string> answer;
    if (s.probe_command) {
        std::error_code ec;
        const native_socket sock = native_of(a->socket);
        a->arm(a, clamp_wait(s.io_timeout));
        const byte_string& command = *s.probe_command;
        bool written = true;
        for (std::size_t sent = 0; sent < command.size();) {
            const transfer t = send_some(sock, command.data() + sent, command.size() - sent);
            if (t.status == transfer_status::done) {
                sent += t.bytes;
                continue;
            }
            if (t.status != transfer_status::would_block) {
                written = false;
                break;
            }
            co_await a->async_ready(asio::socket_base::wait_write,
                                    asio::redirect_error(use_awaitable, ec));
            if (ec || a->limit.passed()) {
                written = false;
                break;
            }
        }
        if (written) {
            answer.emplace();
            // The command has only just gone out, so an answer to it cannot be there
            // yet: the first read waits for one instead of finding nothing first. (An
            // answer already waiting, a banner sent on connecting, ends the wait at once.)
            bool readable = false;
            while (answer->size() < max_answer_bytes) {
                if (!readable) {
                    co_await a->async_ready(asio::socket_base::wait_read,
                                            asio::redirect_error(use_awaitable, ec));
                    if (ec && !a->limit.expired()) break;
                    readable = true;  // or the deadline passed: what has come is read
                }
                // Taken after the wait, since the coroutine may go on on another thread.
                std::uint8_t* chunk = thread_read_buffer();
                const std::size_t room =
                    std::min(response_read_chunk, max_answer_bytes - answer->size());
                const transfer t = receive_some(sock, chunk, room);
                if (t.status == transfer_status::done) {
                    answer->insert(answer->end(), chunk, chunk + t.bytes);
                    if (a->limit.passed()) break;
                    continue;
                }
                if (t.status == transfer_status::closed) break;  // the peer closed its side
                if (t.status == transfer_status::failed) break;  // reset: keep what came
                // Everything that had arrived is read: at the deadline that is the answer.
                if (a->limit.passed()) break;
                readable = false;
            }
        }
    }
    // Most runs do not linger: their close needs no coroutine of its own.
    if (lingers(s)) {
        co_await close_lingering(a, s);
    } else {
        a->close();
    }
    if (!s.probe_command) co_return m;
    if (!answer || answer->empty()) co_return none;
    if (s.response_filter && std::search(answer->begin(), answer->end(), s.response_filter->begin(),
                                         s.response_filter->end()) == answer->end()) {
        co_return none;
    }
    m.response = std::move(*answer);
    co_return m;
}

}  // namespace tessul::tcp
