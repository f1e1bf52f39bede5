// TCP connect-and-probe attempts, and the batch engine: workers taking targets in
// order, a bound on attempts in flight, and the descriptor budget behind it.
#include "tessul/tcp/probe.hpp"

#include <algorithm>
#include <array>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "tessul/core/deadline.hpp"
#include "tessul/core/one_shot.hpp"
#include "tessul/core/task_group.hpp"
#include "tessul/core/time.hpp"
#include "tessul/platform/descriptors.hpp"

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

attempt_start start_attempt(const probe_target& target, const run_config& c) {
    auto started = start_connect(endpoint_of(target), c.linger_seconds);
    return {std::move(started.socket), started.state};
}

std::chrono::nanoseconds link_evidence::slow_link_limit() const noexcept {
    const auto configured = clamp_wait(configured_);
    const auto tenfold = configured < far_future / 10 ? configured * 10 : far_future;
    return std::max(configured,
                    std::min<std::chrono::nanoseconds>(tenfold, std::chrono::seconds(2)));
}

std::chrono::nanoseconds link_evidence::pilot_wait() const noexcept {
    const auto configured = clamp_wait(configured_);
    const auto fourfold = configured < far_future / 4 ? configured * 4 : far_future;
    return std::min(fourfold, slow_link_limit());
}

void link_evidence::round_trip_changed() {
    const auto configured = clamp_wait(configured_);
    auto out = configured;
    if (srtt_ > std::chrono::nanoseconds::zero())
        out = std::max(out, std::min(slow_link_limit(), 2 * srtt_));
    timeout_ns_.store(out.count(), std::memory_order_relaxed);
}

std::chrono::nanoseconds link_evidence::timeout(unsigned tries, bool known_open) const {
    const auto configured = clamp_wait(configured_);
    const auto limit = slow_link_limit();
    std::chrono::nanoseconds out(timeout_ns_.load(std::memory_order_relaxed));
    if (known_open) {
        auto backoff = configured;
        for (unsigned i = 0; i < tries && backoff < limit; ++i) backoff *= 2;
        out = std::max(out, std::min(backoff, limit));
    }
    return out;
}

void link_evidence::answered(std::chrono::nanoseconds rtt) {
    std::lock_guard lock(mutex_);
    ++answers_;
    ++answered_since_;
    any_answer_.store(true, std::memory_order_relaxed);
    srtt_ = srtt_ == std::chrono::nanoseconds::zero() ? rtt : srtt_ + (rtt - srtt_) / 8;
    round_trip_changed();
}

void link_evidence::seed_round_trip(std::chrono::nanoseconds rtt) {
    std::lock_guard lock(mutex_);
    srtt_ = std::max(srtt_, rtt);
    round_trip_changed();
}

void link_evidence::late_answer(std::chrono::nanoseconds rtt) {
    std::lock_guard lock(mutex_);
    ++answers_;
    any_answer_.store(true, std::memory_order_relaxed);
    late_ = true;
    srtt_ = std::max(srtt_, rtt);
    round_trip_changed();
}

void link_evidence::retried(bool answered) {
    if (!answered) return;
    std::lock_guard lock(mutex_);
    loss_ = true;
    loss_flag_.store(true, std::memory_order_relaxed);
}

void link_evidence::calibrated(bool answered) {
    if (answered) return;
    std::lock_guard lock(mutex_);
    loss_ = true;
    loss_flag_.store(true, std::memory_order_relaxed);
}

bool link_evidence::retry_now(unsigned tries, bool known_open) {
    if (known_open) return tries < known_open_tries;
    if (tries >= lossy_tries) return false;
    // A slow link alone is no reason to try again.
    if (loss_flag_.load(std::memory_order_relaxed)) return true;
    if (tries > 1 || !any_answer_.load(std::memory_order_relaxed)) return false;
    std::lock_guard lock(mutex_);
    if (samples_left_ == 0) return false;
    --samples_left_;
    return true;
}

bool link_evidence::calibrate_now() {
    std::lock_guard lock(mutex_);
    if (loss_) return false;  // known already
    if (calibrations_done_ >= calibrations && answered_since_ < calibration_every) return false;
    ++calibrations_done_;
    answered_since_ = 0;
    return true;
}

bool link_evidence::pilot_now(bool priority) {
    if (any_answer_.load(std::memory_order_relaxed) || at_once_.load(std::memory_order_relaxed))
        return false;
    if (priority) return true;
    if (pilots_done_.load(std::memory_order_relaxed)) return false;
    std::lock_guard lock(mutex_);
    if (answers_ > 0 || pilots_started_ >= pilots) return false;
    if (++pilots_started_ == pilots) pilots_done_.store(true, std::memory_order_relaxed);
    return true;
}

void link_evidence::defer(const probe_target& target) {
    std::lock_guard lock(mutex_);
    if (deferred_.size() < deferred_limit) deferred_.push_back(target);
}

std::vector<probe_target> link_evidence::take_deferred() {
    std::lock_guard lock(mutex_);
    if (!loss_ && !late_) return {};
    return std::exchange(deferred_, {});
}

bool link_evidence::any_answer() const {
    std::lock_guard lock(mutex_);
    return answers_ > 0;
}

bool link_evidence::loss_seen() const {
    std::lock_guard lock(mutex_);
    return loss_ || late_;
}

namespace {
std::atomic<std::size_t> sockets_held{0};
}  // namespace

socket_hold::socket_hold() noexcept { sockets_held.fetch_add(1, std::memory_order_relaxed); }
socket_hold::~socket_hold() { sockets_held.fetch_sub(1, std::memory_order_relaxed); }
std::size_t attempts_holding_sockets() noexcept {
    return sockets_held.load(std::memory_order_relaxed);
}

asio::awaitable<attempt_start> start_attempt_when_possible(const probe_target& target,
                                                           const run_config& s) {
    attempt_start start = start_attempt(target, s);
    if (start.state() != connect_state::no_descriptor) co_return start;
    // While other attempts of this process hold sockets, wait for one of them to end
    // (without blocking a runtime thread, whose timers and sockets are what frees
    // them) and try again. Descriptors held by anything else may never come back:
    // then the attempt is given up after one more try, like any socket that cannot
    // be made, rather than waiting out the limit.
    asio::steady_timer pause(co_await asio::this_coro::executor);
    const auto give_up = std::chrono::steady_clock::now() + descriptor_wait_limit;
    while (std::chrono::steady_clock::now() < give_up) {
        const bool others_hold = attempts_holding_sockets() > 0;
        if (others_hold) {
            pause.expires_after(std::chrono::milliseconds(5));
            co_await pause.async_wait(asio::use_awaitable);
        }
        attempt_start again = start_attempt(target, s);
        if (again.state() != connect_state::no_descriptor) co_return again;
        if (!others_hold) break;
    }
    co_return attempt_start{connect_state::failed};
}

asio::awaitable<std::optional<device_match>> probe_target_once(probe_target target,
                                                               const run_config& s,
                                                               const std::string* hostname) {
    attempt_start start = co_await start_attempt_when_possible(target, s);
    std::optional<socket_hold> holding;
    if (start.holds_socket()) holding.emplace();
    co_return co_await finish_attempt(std::move(start), target, s, hostname);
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
    attempt_start start, probe_target target, const run_config& s, const std::string* hostname,
    std::optional<std::chrono::nanoseconds> connect_limit, attempt_report* report,
    link_evidence* evidence, std::chrono::steady_clock::time_point started, bool priority) {
    using asio::use_awaitable;
    const auto none = std::optional<device_match>{};
    if (start.state() == connect_state::failed || start.state() == connect_state::no_descriptor) {
        co_return none;
    }
    const auto protocol = protocol_of(target);
    socket_handle fd = start.release();
    std::shared_ptr<attempt> a;
    if (start.state() == connect_state::pending) {
        if (started == std::chrono::steady_clock::time_point{})
            started = std::chrono::steady_clock::now();
        const auto limit = clamp_wait(connect_limit ? *connect_limit : s.connect_timeout);
        if (limit <= std::chrono::nanoseconds::zero()) {
            if (report) report->timed_out = true;
            co_return none;
        }
        a = std::make_shared<attempt>(co_await asio::this_coro::executor);
        a->lingering = lingers(s);
        std::error_code ec;
        a->socket.assign(protocol, fd.get(), ec);
        if (ec) co_return none;  // the descriptor is still ours, and closes on the way out
        (void)fd.release();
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
    set_no_delay(a ? native_of(a->socket) : fd.get());

    device_match m{transport::tcp, target_text(target), std::nullopt, {}};
    if (hostname) m.info.emplace("hostname", *hostname);
    // Without a command or a close to wait out, the descriptor closes on the way out.
    if (!s.probe_command && !lingers(s)) co_return m;

    if (!a) {
        a = std::make_shared<attempt>(co_await asio::this_coro::executor);
        a->lingering = lingers(s);
        std::error_code ec;
        a->socket.assign(protocol, fd.get(), ec);
        if (ec) co_return none;
        (void)fd.release();
    }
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

// The batch engine.
namespace {

// A stream of batches, shared by its workers. Workers take targets in order until none
// are left, so at most `worker_limit` attempts are in flight, and go on to the next
// batch's targets while the last attempts of the batch before are still out; each
// batch's matches, in completion order, are released whole once all its attempts have
// ended and every batch before it has been released.
struct stream_state {
    stream_state(batch_source s, std::shared_ptr<const run_config> c, std::optional<std::string> h,
                 std::size_t limit, cancel_flag_ref f, std::size_t small,
                 std::shared_ptr<link_evidence> e, bool open, bool last = false)
        : config(std::move(c)), evidence(std::move(e)), known_open(open), closing(last),
          hostname(std::move(h)), worker_limit(std::max<std::size_t>(limit, 1)), flag(std::move(f)),
          workers(worker_limit), small_batches(small), source(std::move(s)) {}

    const std::shared_ptr<const run_config> config;
    const std::shared_ptr<link_evidence> evidence;  // null: every target is tried once
    const bool known_open;
    const bool closing;  // the closing round: what times out is not kept again
    const std::optional<std::string> hostname;
    const std::size_t worker_limit;
    const cancel_flag_ref flag;       // see take()
    task_group workers;               // stopping it ends the taking of targets
    const std::size_t small_batches;  // at the front, not held back by the receiver

    // The next target and its batch; false once none is left, or the flag is set. The
    // flag is read for every target of the stream but those of its first batch and of
    // the oldest batch still running: a batch whose attempts start while the one before
    // still runs goes no further once the flag is set, as if it had waited for that
    // batch to end and then read the flag; a batch that has begun properly runs to its
    // end. Also false, for now, while the receiver is two batches behind (the small
    // batches at the front aside): the worker then ends, and the stream goes on once
    // the receiver catches up (delivered()).
    bool take(probe_target& t, std::size_t& batch) {
        std::lock_guard lock(mutex_);
        if (exhausted_) return false;
        if (workers.stop_requested()) return exhaust();
        if (!held_) {
            probe_target next;
            std::size_t next_batch = 0;
            if (!source(next, next_batch)) return exhaust();
            held_.emplace(next, next_batch);
        }
        const auto [next, next_batch] = *held_;
        if (reads_flag(next_batch) && is_cancelled(flag)) {
            held_.reset();
            return exhaust();
        }
        if (next_batch >= std::max(delivered_, small_batches) + 2) {
            parked_ = true;
            return false;
        }
        held_.reset();
        t = next;
        batch = next_batch;
        if (batch != newest_) {
            if (newest_ != no_batch) open_[newest_].closed = true;
            newest_ = batch;
        }
        ++open_[batch].outstanding;
        return true;
    }

    // The receiver has taken one more batch; true when workers stopped to wait for it
    // and have to be started again.
    bool delivered() {
        std::lock_guard lock(mutex_);
        ++delivered_;
        return std::exchange(parked_, false);
    }

    // One attempt of `batch` has ended.
    void done(std::size_t batch, std::optional<device_match> m) {
        std::lock_guard lock(mutex_);
        auto& b = open_[batch];
        if (m) b.matches.push_back(std::move(*m));
        --b.outstanding;
        release();
    }

    // The batches released since the last call, in order; `finished` once every
    // target has been taken and every batch released.
    std::vector<std::vector<device_match>> ready(bool& finished) {
        std::lock_guard lock(mutex_);
        finished = finished_;
        return std::exchange(ready_, {});
    }

    // Completes once a batch is released or the stream has finished (at once when one
    // was since the last wait), or with operation_aborted when cancelled.
    template <class Token>
    auto async_wait_ready(Token&& token) {
        return asio::async_initiate<Token, void(std::error_code)>(
            [this](auto handler) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                std::lock_guard lock(mutex_);
                if (signalled_ || finished_) {
                    signalled_ = false;
                    one_shot<std::error_code>(std::move(handler)).complete({});
                    return;
                }
                if (slot.is_connected()) {
                    slot.assign([this](asio::cancellation_type) {
                        std::lock_guard lock(mutex_);
                        waiter_.complete(asio::error::operation_aborted);
                    });
                }
                waiter_.set(std::move(handler));
            },
            token);
    }

private:
    static constexpr std::size_t no_batch = std::numeric_limits<std::size_t>::max();

    // Under the lock: whether a target of `batch` is taken only while the flag is clear.
    [[nodiscard]] bool reads_flag(std::size_t batch) const {
        if (newest_ == no_batch) return false;  // the stream's first batch
        return open_.empty() || batch != open_.begin()->first;
    }
    struct open_batch {
        std::vector<device_match> matches;
        std::size_t outstanding = 0;
        bool closed = false;  // every target of it has been taken
    };

    // Under the lock: no target is left to take.
    bool exhaust() {
        exhausted_ = true;
        if (newest_ != no_batch) open_[newest_].closed = true;
        release();
        return false;
    }

    // Under the lock: moves the finished batches at the front to `ready_`.
    void release() {
        bool any = false;
        while (!open_.empty()) {
            auto first = open_.begin();
            if (!first->second.closed || first->second.outstanding > 0) break;
            ready_.push_back(std::move(first->second.matches));
            open_.erase(first);
            any = true;
        }
        if (exhausted_ && open_.empty()) {
            any = any || !finished_;
            finished_ = true;
        }
        if (!any) return;
        if (waiter_.waiting()) {
            waiter_.complete({});
        } else {
            signalled_ = true;
        }
    }

    std::mutex mutex_;  // guards everything below
    batch_source source;
    bool exhausted_ = false;
    std::optional<std::pair<probe_target, std::size_t>> held_;  // read, not yet taken
    std::size_t newest_ = no_batch;  // the batch of the last target taken
    std::size_t delivered_ = 0;      // batches the receiver has taken
    bool parked_ = false;            // a worker ended to wait for the receiver
    std::map<std::size_t, open_batch> open_;
    std::vector<std::vector<device_match>> ready_;
    bool finished_ = false;
    bool signalled_ = false;
    one_shot<std::error_code> waiter_;
};

void spawn_worker(runtime& rt, const std::shared_ptr<stream_state>& b);

// Takes targets in order until none are left. Attempts settled at once (a refusal, a
// loopback connect without a command) never suspend; before an attempt that has to
// wait, the worker brings in one more worker (up to the stream's limit) so that
// `limit` attempts can be in flight while a lone worker handles quick ones alone.
asio::awaitable<void> batch_worker(runtime& rt, std::shared_ptr<stream_state> b) {
    const std::string* hostname = b->hostname ? &*b->hostname : nullptr;
    probe_target target;
    std::size_t batch = 0;
    link_evidence* const e = b->evidence.get();
    while (b->take(target, batch)) {
        std::optional<device_match> m;
        try {
            // The target's tries, one after another (see link_evidence): a retry after a
            // time-out, or one calibration after a refusal.
            bool calibrating = false;
            std::chrono::nanoseconds first_limit{0};  // the first try's time-out
            for (unsigned tries = 0;; ++tries) {
                attempt_report report;
                const auto started = std::chrono::steady_clock::now();
                attempt_start start = start_attempt(target, *b->config);
                if (start.state() == connect_state::no_descriptor) {
                    start = co_await start_attempt_when_possible(target, *b->config);
                }
                std::optional<socket_hold> holding;
                if (start.holds_socket()) holding.emplace();
                if (e && start.state() == connect_state::connected) e->connected_at_once();
                if (must_wait(start, *b->config)) {
                    spawn_worker(rt, b);
                    std::optional<std::chrono::nanoseconds> limit;
                    if (e) limit = e->timeout(tries, b->known_open);
                    if (limit && tries == 0) first_limit = *limit;
                    link_evidence* pilots = tries == 0 && !b->known_open ? e : nullptr;
                    m = co_await finish_attempt(std::move(start), target, *b->config, hostname,
                                                limit, &report, pilots, started,
                                                batch < b->small_batches);
                } else if (start.state() == connect_state::connected) {
                    m = device_match{transport::tcp, target_text(target), std::nullopt, {}};
                    if (hostname) m->info.emplace("hostname", *hostname);
                }
                if (!e) break;
                if (report.answered && report.rtt) e->answered(*report.rtt);
                if (calibrating) {
                    e->calibrated(report.answered);
                    break;
                }
                // A retry's answer shows loss only if the first try would have had it in
                // time; a later one shows a slow link, which the time-out now follows.
                if (tries > 0 && !b->known_open)
                    e->retried(report.answered && report.rtt && *report.rtt <= first_limit);
                if (report.timed_out) {
                    if (e->retry_now(tries + 1, b->known_open)) continue;
                    if (tries == 0 && !b->known_open && !b->closing) {
                        // A priority target is settled inside its batch, whose matches
                        // come first and carry its label: tried once more now rather
                        // than kept for the closing round, unless it has waited as a
                        // pilot already.
                        if (batch >= b->small_batches) {
                            e->defer(target);
                        } else if (!report.pilot) {
                            continue;
                        }
                    }
                    break;
                }
                if (tries == 0 && report.refused && e->calibrate_now()) {
                    calibrating = true;
                    continue;
                }
                break;
            }
        } catch (const std::exception&) {
            m.reset();  // an attempt that failed unexpectedly is no match
        }
        b->done(batch, std::move(m));
    }
}

// Starts one more worker unless the stream already has its limit (checked first, so
// that no worker is made only to be refused). The workers spread over the runtime's
// lanes, taken in turn, and each stays on its own; each starts from a posted handler,
// never nested inside the worker that asked for it.
void spawn_worker(runtime& rt, const std::shared_ptr<stream_state>& b) {
    if (b->workers.running() >= b->worker_limit) return;
    b->workers.spawn(rt.executor(), batch_worker(rt, b));
}

}  // namespace

asio::awaitable<void> run_probe_stream(runtime& rt, batch_source source,
                                       std::shared_ptr<const run_config> config,
                                       std::optional<std::string> hostname, std::size_t concurrency,
                                       cancel_flag_ref flag, const batch_receiver& receive,
                                       std::size_t small_batches,
                                       std::shared_ptr<link_evidence> evidence, bool known_open) {
    if (is_cancelled(flag)) co_return;
    auto b = std::make_shared<stream_state>(std::move(source), config, hostname, concurrency, flag,
                                            small_batches, evidence, known_open);
    // One worker per runtime thread to begin with; more join while attempts wait.
    const std::size_t initial =
        std::min<std::size_t>(b->worker_limit, std::max<std::size_t>(rt.worker_count(), 1));
    for (std::size_t w = 0; w < initial; ++w) spawn_worker(rt, b);
    // Abandoning the run, or a receiver that fails, stops the workers from taking
    // further targets; the attempts under way run to their ends on their own.
    try {
        for (;;) {
            std::error_code ec;
            co_await b->async_wait_ready(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) throw std::system_error(ec);
            bool finished = false;
            for (auto& matches : b->ready(finished)) {
                co_await receive(std::move(matches));
                // A receiver that keeps the stream waiting (a slow streaming callback)
                // holds the workers back once they are two batches ahead of it.
                if (b->delivered()) {
                    for (std::size_t w = 0; w < initial; ++w) spawn_worker(rt, b);
                }
            }
            if (finished) break;
        }
    } catch (...) {
        b->workers.request_stop();
        throw;
    }
    co_await b->workers.async_join(asio::use_awaitable);
    if (!evidence || is_cancelled(flag)) co_return;

    // The closing round (the pilots, which ran in their workers, have ended with them).
    auto again = evidence->take_deferred();
    if (again.empty()) co_return;
    std::size_t next = 0;
    batch_source closing = [again = std::move(again), next](probe_target& t,
                                                            std::size_t& batch) mutable {
        if (next == again.size()) return false;
        t = again[next++];
        batch = 0;
        return true;
    };
    auto c = std::make_shared<stream_state>(std::move(closing), std::move(config),
                                            std::move(hostname), concurrency, std::move(flag), 0,
                                            std::move(evidence), known_open, true);
    for (std::size_t w = 0; w < initial; ++w) spawn_worker(rt, c);
    try {
        for (;;) {
            std::error_code ec;
            co_await c->async_wait_ready(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) throw std::system_error(ec);
            bool finished = false;
            for (auto& matches : c->ready(finished)) co_await receive(std::move(matches));
            if (finished) break;
        }
    } catch (...) {
        c->workers.request_stop();
        throw;
    }
    co_await c->workers.async_join(asio::use_awaitable);
}

asio::awaitable<std::vector<device_match>> run_probe_batch(
    runtime& rt, std::vector<probe_target> targets, std::shared_ptr<const run_config> config,
    std::optional<std::string> hostname, std::size_t concurrency, cancel_flag_ref flag,
    std::shared_ptr<link_evidence> evidence, bool known_open) {
    std::vector<device_match> found;
    if (targets.empty() || is_cancelled(flag)) co_return found;
    const std::size_t limit = std::min(concurrency, targets.size());
    std::size_t next = 0;
    batch_source one_batch = [targets = std::move(targets), next](probe_target& t,
                                                                  std::size_t& batch) mutable {
        if (next == targets.size()) return false;
        t = targets[next++];
        batch = 0;
        return true;
    };
    co_await run_probe_stream(
        rt, std::move(one_batch), std::move(config), std::move(hostname), limit, nullptr,
        [&](std::vector<device_match> matches) -> asio::awaitable<void> {
            // The batch, then what a closing round finds.
            for (auto& m : matches) found.push_back(std::move(m));
            co_return;
        },
        0, std::move(evidence), known_open);
    co_return found;
}

std::size_t attempt_budget(std::uint64_t requested) {
    constexpr std::uint64_t reserve = 64;  // descriptors left for everything else
    const auto free = descriptors_free(requested, reserve);
    if (!free) return static_cast<std::size_t>(std::clamp<std::uint64_t>(requested, 1, 1024));
    const std::uint64_t coming_back = attempts_holding_sockets();
    return static_cast<std::size_t>(
        std::clamp<std::uint64_t>(std::min(requested, *free + coming_back), 1, 1 << 20));
}

}  // namespace tessul::tcp
