// A deadline raced against pending operations: the one timer behind every time limit
// that cancels a socket, a stream or a cancellation signal.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>

#include "tessul/core/time.hpp"

namespace tessul {

// One timer, armed for one phase of work at a time. When an arming's limit passes
// before the deadline is armed again or disarmed, expired() turns true and the
// arming's action runs, once: it cancels what is pending (a socket's or a stream's
// cancel(), a cancellation signal's emit()), and the cancelled operation completes
// as it does when cancelled.
//
// The contract:
//  - One executor. Everything about a deadline (arm, disarm, expired, passed, the
//    action) runs on the executor it was made with, which is also where the raced
//    operation completes: a strand, or a context with one thread. Nothing in it is
//    atomic or locked.
//  - The late firing. A timer whose limit passed just as the operation completed may
//    already have its handler queued when the deadline is re-armed or disarmed. Every
//    arming has its own number; a handler of an earlier arming finds the number
//    changed and does nothing, so it neither cancels the next phase's operation nor
//    touches a descriptor let go of meanwhile. A disarmed deadline never fires.
//  - Lifetime. arm() takes `keep`, any shared pointer that owns this deadline and
//    whatever the action touches (the object holding both, or the deadline itself);
//    the pending handler holds it, so an owner dropped while a handler is queued lives
//    on until that handler has run and found it had nothing to do.
//  - Cost. The one timer is reused for every arming: no allocation of ours (the
//    handler's memory comes from Asio's per-thread recycling), and arming again
//    replaces the wait rather than adding one, as disarm() ends it (forget() ends the
//    arming and leaves the wait to the next arming). A limit of `far_future` or more
//    disarms: no wait at all.
//
// A coroutine that needs the time limit of one operation only awaits with_deadline()
// (below), built on the same timer.
class deadline {
public:
    using clock = std::chrono::steady_clock;

    explicit deadline(const asio::any_io_executor& ex) : timer_(ex) {}
    deadline(const deadline&) = delete;
    deadline& operator=(const deadline&) = delete;

    // Arms for `limit` from now; see the contract above for `keep`. The action is a
    // callable taking nothing; it must not throw (a runtime thread would end).
    template <class Keep, class Action>
    void arm(std::shared_ptr<Keep> keep, std::chrono::nanoseconds limit, Action action) {
        if (limit >= far_future) {
            disarm();
            return;
        }
        start(std::move(keep), clock::now() + std::chrono::duration_cast<clock::duration>(limit),
              std::move(action));
    }

    // Arms for a point in time; the clock's largest value disarms.
    template <class Keep, class Action>
    void arm_at(std::shared_ptr<Keep> keep, clock::time_point at, Action action) {
        if (at == clock::time_point::max()) {
            disarm();
            return;
        }
        start(std::move(keep), at, std::move(action));
    }

    // Ends the current arming: a firing already queued no longer applies. Idempotent.
    void disarm() noexcept {
        ++arming_;
        expired_ = false;
        if (bounded_) {
            bounded_ = false;
            timer_.cancel();
        }
    }

    // Ends the current arming without cancelling the timer's wait: a firing of it no
    // longer applies (as after disarm()), but the wait itself goes on until its time or
    // the next arming, which replaces it. For a phase followed at once by another arming
    // (a connect that settled in time, before the exchange's deadline), where disarm()
    // would cancel a wait the next arm() replaces anyway; the pending handler keeps
    // `keep` until the wait ends, so a deadline not armed again is disarmed instead.
    void forget() noexcept {
        ++arming_;
        expired_ = false;
        bounded_ = false;
    }

    // True when the current arming fired (its action has run).
    [[nodiscard]] bool expired() const noexcept { return expired_; }

    // True when the current arming fired, or its time has come though the handler has
    // not run yet (a loop that makes progress without suspending checks this).
    [[nodiscard]] bool passed() const noexcept {
        return expired_ || (bounded_ && clock::now() >= timer_.expiry());
    }

    // When the current arming fires; the clock's largest value when disarmed.
    [[nodiscard]] clock::time_point expiry() const noexcept {
        return bounded_ ? timer_.expiry() : clock::time_point::max();
    }

private:
    template <class Keep, class Action>
    void start(std::shared_ptr<Keep> keep, clock::time_point at, Action action) {
        const unsigned armed = ++arming_;
        expired_ = false;
        bounded_ = true;
        timer_.expires_at(at);  // cancels the previous arming's wait, if any
        timer_.async_wait([this, keep = std::move(keep), armed,
                           action = std::move(action)](std::error_code ec) mutable {
            if (ec || arming_ != armed) return;
            expired_ = true;
            action();
        });
    }

    asio::steady_timer timer_;
    unsigned arming_ = 0;   // which arming a firing belongs to
    bool expired_ = false;  // the current arming fired
    bool bounded_ = false;  // the timer waits for the current arming
};

// The completion token with_deadline() hands to the operation it starts.
using deadline_token = decltype(asio::bind_cancellation_slot(
    std::declval<asio::cancellation_slot>(), asio::experimental::as_tuple(asio::use_awaitable)));

// Awaits one operation under a time limit. `start(token)` starts it with the token
// given (e.g. `[&](auto t) { return socket.async_receive(buf, t); }`); when `limit`
// passes first the operation is cancelled through its cancellation slot (terminal).
// Returns whether the deadline fired, and the operation's completion as a tuple
// (errors are values). Runs on the awaiting coroutine's executor, which must be a
// strand or a one-thread context; it allocates once per call, so hot paths keep a
// `deadline` of their own instead.
template <class Start>
auto with_deadline(Start start, std::chrono::nanoseconds limit) -> asio::awaitable<
    std::pair<bool, typename std::invoke_result_t<Start&, deadline_token>::value_type>> {
    struct race {
        explicit race(const asio::any_io_executor& ex) : timer(ex) {}
        deadline timer;
        asio::cancellation_signal signal;
    };
    auto r = std::make_shared<race>(co_await asio::this_coro::executor);
    r->timer.arm(r, limit, [s = &r->signal] { s->emit(asio::cancellation_type::terminal); });
    auto completion = co_await start(asio::bind_cancellation_slot(
        r->signal.slot(), asio::experimental::as_tuple(asio::use_awaitable)));
    const bool fired = r->timer.expired();
    r->timer.disarm();
    co_return std::pair{fired, std::move(completion)};
}

}  // namespace tessul
