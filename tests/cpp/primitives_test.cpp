// The core's async building blocks on their own: the deadline, the task group, the
// one-shot handler holder, the bounded channel and the descriptor owner. Each case is
// bounded in count and time.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tessul/core/channel.hpp"
#include "tessul/core/deadline.hpp"
#include "tessul/core/one_shot.hpp"
#include "tessul/core/task_group.hpp"
#include "tessul/platform/linux/unique_fd.hpp"

namespace tessul {
namespace {

using namespace std::chrono_literals;

// Runs ctx on this thread until it has no work, or at most `limit`.
void run_bounded(asio::io_context& ctx, std::chrono::milliseconds limit = 5000ms) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!ctx.stopped() && std::chrono::steady_clock::now() < give_up) {
        if (ctx.run_for(10ms) == 0 && ctx.stopped()) break;
    }
    ASSERT_TRUE(ctx.stopped()) << "work left after " << limit.count() << " ms";
}

// What a deadline's owner looks like: the deadline and what its action touches.
struct owner {
    explicit owner(asio::io_context& ctx) : timer(ctx.get_executor()) {}
    deadline timer;
    int fired = 0;  // the "cancel" of the raced operation
    void arm(const std::shared_ptr<owner>& self, std::chrono::nanoseconds limit) {
        timer.arm(self, limit, [this] { ++fired; });
    }
};

// The late firing: the timer's limit has passed and its handler is already queued
// when the operation's own completion (posted before the reactor ran) re-arms or
// disarms the deadline, or drops the owner. A raw timer armed alongside proves that
// its handler really was queued: cancelling it then no longer aborts it.
TEST(DeadlineTest, FiringQueuedBeforeTheOperationEndedHasNoEffect) {
    enum class then { rearm, disarm, drop_owner };
    for (then what : {then::rearm, then::disarm, then::drop_owner}) {
        SCOPED_TRACE(static_cast<int>(what));
        asio::io_context ctx(1);
        auto o = std::make_shared<owner>(ctx);
        std::weak_ptr<owner> weak = o;
        asio::steady_timer witness(ctx, std::chrono::steady_clock::now());
        std::error_code witness_ec = asio::error::would_block;
        witness.async_wait([&](std::error_code ec) { witness_ec = ec; });
        o->arm(o, 0ns);  // due at once: the reactor's first run queues its handler
        bool alive_after_drop = false;
        asio::post(ctx, [&] {
            witness.cancel();
            switch (what) {
                case then::rearm: o->arm(o, 1h); break;
                case then::disarm: o->timer.disarm(); break;
                case then::drop_owner:
                    o->timer.disarm();
                    o.reset();
                    alive_after_drop = !weak.expired();
                    break;
            }
        });
        // Both timers are due before the reactor first runs; the reactor runs before the
        // posted completion, so both handlers are queued when it runs.
        std::this_thread::sleep_for(2ms);
        ctx.run_for(50ms);
        if (what == then::rearm) {
            EXPECT_FALSE(o->timer.expired());
            EXPECT_EQ(o->fired, 0);
            o->timer.disarm();  // lets the hour-long arming go
        }
        run_bounded(ctx);
        ASSERT_FALSE(witness_ec) << "the scenario did not queue the firing";
        if (what == then::drop_owner) {
            EXPECT_TRUE(alive_after_drop) << "the queued handler must keep the owner";
            EXPECT_TRUE(weak.expired()) << "the handler must let the owner go once run";
            continue;
        }
        EXPECT_EQ(o->fired, 0);
        EXPECT_FALSE(o->timer.expired());
    }
}

TEST(DeadlineTest, PhasesFireOnceForTheCurrentArmingOnly) {
    asio::io_context ctx(1);
    auto o = std::make_shared<owner>(ctx);
    o->arm(o, 1h);  // the connect phase: ends early
    EXPECT_FALSE(o->timer.passed());
    o->arm(o, 5ms);  // the exchange phase: runs out
    run_bounded(ctx);
    EXPECT_EQ(o->fired, 1);
    EXPECT_TRUE(o->timer.expired());
    EXPECT_TRUE(o->timer.passed());
    // Re-arming clears what the previous arming left.
    ctx.restart();
    o->arm(o, 1h);
    EXPECT_FALSE(o->timer.expired());
    o->timer.disarm();
    run_bounded(ctx);
    EXPECT_EQ(o->fired, 1);
}

TEST(DeadlineTest, AForgottenArmingNeverFiresAndTheNextReplacesItsWait) {
    asio::io_context ctx(1);
    auto o = std::make_shared<owner>(ctx);
    o->arm(o, 5ms);
    o->timer.forget();  // the phase ended in time; its wait is left running
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(o->timer.passed());
    run_bounded(ctx);
    EXPECT_EQ(o->fired, 0);
    EXPECT_FALSE(o->timer.expired());
    ctx.restart();
    o->arm(o, 1h);
    o->timer.forget();
    o->arm(o, 5ms);  // replaces the forgotten wait, and fires
    run_bounded(ctx);
    EXPECT_EQ(o->fired, 1);
    EXPECT_TRUE(o->timer.expired());
}

TEST(DeadlineTest, PassedSeesTheTimeBeforeTheHandlerRuns) {
    asio::io_context ctx(1);
    auto o = std::make_shared<owner>(ctx);
    o->arm(o, 10ms);
    EXPECT_FALSE(o->timer.passed());
    std::this_thread::sleep_for(15ms);
    EXPECT_FALSE(o->timer.expired());  // nothing has run yet
    EXPECT_TRUE(o->timer.passed());
    run_bounded(ctx);
    EXPECT_EQ(o->fired, 1);
}

TEST(DeadlineTest, UnboundedLimitsWaitForNothing) {
    for (auto limit : {far_future, std::chrono::nanoseconds::max()}) {
        asio::io_context ctx(1);
        auto o = std::make_shared<owner>(ctx);
        o->arm(o, limit);
        EXPECT_EQ(o->timer.expiry(), deadline::clock::time_point::max());
        EXPECT_FALSE(o->timer.passed());
        EXPECT_EQ(ctx.poll(), 0u) << "an unbounded arming must leave no timer wait";
        EXPECT_TRUE(ctx.stopped());
        EXPECT_EQ(o->fired, 0);
    }
}

// with_deadline against a real socket operation: a receive on a loopback UDP socket
// that either has a datagram waiting or gets none.
TEST(DeadlineTest, WithDeadlineCancelsTheOperationOnlyWhenLate) {
    struct row {
        const char* name;
        bool datagram_waiting;
        bool fired;
    };
    for (const row& r : {row{"answered", true, false}, row{"silent", false, true}}) {
        SCOPED_TRACE(r.name);
        asio::io_context ctx(1);
        asio::ip::udp::socket socket(ctx,
                                     asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
        if (r.datagram_waiting) socket.send_to(asio::buffer("x", 1), socket.local_endpoint());
        std::optional<std::pair<bool, std::error_code>> got;
        asio::co_spawn(
            asio::make_strand(ctx),
            [&]() -> asio::awaitable<void> {
                char buf[8];
                auto [fired, completion] = co_await with_deadline(
                    [&](auto token) { return socket.async_receive(asio::buffer(buf), token); },
                    30ms);
                got.emplace(fired, std::get<0>(completion));
            },
            asio::detached);
        run_bounded(ctx);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->first, r.fired);
        if (r.fired) {
            EXPECT_EQ(got->second, asio::error::operation_aborted);
        } else {
            EXPECT_FALSE(got->second);
        }
    }
}

// Many deadlines on strands over two threads, each raced against an operation due at
// about the same moment; the stale firings of earlier phases must never count.
TEST(DeadlineTest, RacesOnStrandsAcrossThreads) {
    asio::io_context ctx(2);
    constexpr int attempts = 300;
    std::atomic<int> stale{0}, finished{0};
    for (int i = 0; i < attempts; ++i) {
        auto strand = asio::make_strand(ctx);
        asio::co_spawn(
            strand,
            [&, i]() -> asio::awaitable<void> {
                struct attempt {
                    explicit attempt(const asio::any_io_executor& ex) : timer(ex), op(ex) {}
                    deadline timer;
                    asio::steady_timer op;  // the raced operation
                    int phase = 0;
                    int fired_in_phase[2] = {0, 0};
                };
                auto a = std::make_shared<attempt>(co_await asio::this_coro::executor);
                for (int phase = 0; phase < 2; ++phase) {
                    a->phase = phase;
                    const auto limit = std::chrono::microseconds(200 + (i % 7) * 50);
                    a->timer.arm(a, limit, [p = a.get()] {
                        ++p->fired_in_phase[p->phase];
                        p->op.cancel();
                    });
                    a->op.expires_after(limit);
                    std::error_code ec;
                    co_await a->op.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                    const bool expired = a->timer.expired();
                    a->timer.disarm();
                    if (a->fired_in_phase[phase] != (expired ? 1 : 0)) ++stale;
                }
                if (a->fired_in_phase[0] > 1 || a->fired_in_phase[1] > 1) ++stale;
                ++finished;
            },
            asio::detached);
    }
    std::thread other([&] { ctx.run_for(10s); });
    ctx.run_for(10s);
    other.join();
    EXPECT_EQ(finished.load(), attempts);
    EXPECT_EQ(stale.load(), 0);
}

// A coroutine that waits `d` (cancellable: ends early with an error when cancelled)
// and returns `value`.
asio::awaitable<int> sleep_then(std::chrono::milliseconds d, int value) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);  // throws when cancelled
    co_return value;
}

// Polls the group's stop flag every 2 ms (at most a second); counts whether it saw it.
asio::awaitable<void> until_stopped(const task_group* g, int* saw_stop) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < 500 && !g->stop_requested(); ++i) {
        t.expires_after(2ms);
        co_await t.async_wait(asio::use_awaitable);
    }
    *saw_stop += g->stop_requested() ? 1 : 0;
}

asio::awaitable<void> count(std::atomic<int>* ran) {
    ++*ran;
    co_return;
}

TEST(TaskGroupTest, BoundsJoinsAndReportsEachTask) {
    asio::io_context ctx(1);
    task_group group(2);
    std::vector<int> done;
    int refused = 0;
    for (int i = 0; i < 5; ++i) {
        if (!group.spawn(asio::make_strand(ctx), sleep_then(5ms, i),
                         [&](std::exception_ptr e, int v) { done.push_back(e ? -1 : v); })) {
            ++refused;
        }
    }
    EXPECT_EQ(refused, 3);
    EXPECT_EQ(group.running(), 2u);
    std::optional<bool> joined;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> { joined = co_await group.async_join(asio::use_awaitable); },
        asio::detached);
    run_bounded(ctx);
    ASSERT_TRUE(joined);
    EXPECT_TRUE(*joined);
    std::sort(done.begin(), done.end());
    EXPECT_EQ(done, (std::vector<int>{0, 1}));  // every on_done before the join
    EXPECT_EQ(group.running(), 0u);
    // Room again once they ended; a zero limit is one.
    EXPECT_TRUE(
        group.spawn(ctx.get_executor(), sleep_then(0ms, 9), [](std::exception_ptr, int) {}));
    task_group one(0);
    EXPECT_TRUE(one.spawn(ctx.get_executor(), sleep_then(0ms, 1), [](std::exception_ptr, int) {}));
    EXPECT_FALSE(one.spawn(ctx.get_executor(), sleep_then(0ms, 2), [](std::exception_ptr, int) {}));
    ctx.restart();
    run_bounded(ctx);
}

// The ways a group stops: cancel_all() ends cancellable tasks at once and leaves plain
// ones to see stop_requested(); a cancelled join reports false and a second join
// waits for the rest; a group dropped with tasks running cancels them.
TEST(TaskGroupTest, StopsInEachWay) {
    enum class how { cancel_all, cancel_join, destroy };
    for (how h : {how::cancel_all, how::cancel_join, how::destroy}) {
        SCOPED_TRACE(static_cast<int>(h));
        asio::io_context ctx(1);
        auto group = std::make_unique<task_group>();
        int cancelled = 0, plain_saw_stop = 0;
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(group->spawn_cancellable(
                asio::make_strand(ctx), sleep_then(1h, i),
                [&](std::exception_ptr e, int) { cancelled += e ? 1 : 0; }));
        }
        task_group* g = group.get();
        // A plain task reads the group: not once the group is gone.
        if (h != how::destroy) {
            ASSERT_TRUE(group->spawn(ctx.get_executor(), until_stopped(g, &plain_saw_stop)));
        }
        std::vector<bool> joins;
        asio::cancellation_signal cancel_join;
        asio::steady_timer later(ctx, 20ms);
        later.async_wait([&](std::error_code) {
            if (h == how::cancel_all) group->cancel_all();
            if (h == how::cancel_join) cancel_join.emit(asio::cancellation_type::terminal);
            if (h == how::destroy) group.reset();
        });
        if (h != how::destroy) {
            asio::co_spawn(
                ctx,
                [&]() -> asio::awaitable<void> {
                    joins.push_back(co_await g->async_join(
                        asio::bind_cancellation_slot(cancel_join.slot(), asio::use_awaitable)));
                    if (!joins.back()) {
                        co_await asio::this_coro::reset_cancellation_state();
                        joins.push_back(co_await g->async_join(asio::use_awaitable));
                    }
                },
                asio::detached);
        }
        run_bounded(ctx);
        EXPECT_EQ(cancelled, 3);
        EXPECT_EQ(plain_saw_stop, h == how::destroy ? 0 : 1);
        const std::vector<bool> want_joins = h == how::cancel_all ? std::vector<bool>{true}
                                             : h == how::cancel_join
                                                 ? std::vector<bool>{false, true}
                                                 : std::vector<bool>{};
        EXPECT_EQ(joins, want_joins);
        if (group) {
            EXPECT_FALSE(group->spawn(ctx.get_executor(), sleep_then(0ms, 0),
                                      [](std::exception_ptr, int) {}))
                << "a stopping group takes no new task";
        }
    }
}

// Spawning from several threads while the tasks run on two: every task is counted
// and the join comes after the last.
TEST(TaskGroupTest, SpawnFromManyThreads) {
    asio::io_context ctx(2);
    auto work = asio::make_work_guard(ctx);
    task_group group;
    std::atomic<int> ran{0};
    std::vector<std::thread> runners;
    for (int i = 0; i < 2; ++i) runners.emplace_back([&] { ctx.run_for(10s); });
    std::vector<std::thread> spawners;
    for (int t = 0; t < 4; ++t) {
        spawners.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                group.spawn(asio::make_strand(ctx), count(&ran));
            }
        });
    }
    for (auto& s : spawners) s.join();
    std::promise<bool> joined;
    group.async_join([&](bool all) { joined.set_value(all); });
    auto f = joined.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(f.get());
    EXPECT_EQ(ran.load(), 400);
    work.reset();
    ctx.stop();
    for (auto& r : runners) r.join();
}

TEST(OneShotTest, CompletesOnceOnTheHandlersExecutorNeverInline) {
    asio::io_context ctx(1);
    one_shot<int> holder;
    std::vector<int> got;
    holder.set(asio::bind_executor(ctx, [&](int v) { got.push_back(v); }));
    EXPECT_TRUE(holder.waiting());
    one_shot<int> taken = holder.take();
    EXPECT_FALSE(holder.waiting());
    holder.complete(1);  // empty: nothing
    taken.complete(2);
    taken.complete(3);  // already completed: nothing
    EXPECT_TRUE(got.empty()) << "completion must be posted, not run inside complete()";
    run_bounded(ctx);
    EXPECT_EQ(got, (std::vector<int>{2}));
}

// A thread that sends into a full channel blocks until the receiver takes an item,
// and fails at once when the receiver leaves; so does a coroutine's send after that.
TEST(ChannelTest, ThreadSendersBlockWhileFullAndFailOnceTheReceiverLeaves) {
    channel<int> ch(2);
    ASSERT_TRUE(ch.send(1));
    ASSERT_TRUE(ch.send(2));
    std::atomic<int> stage{0};
    std::thread producer([&] {
        stage = ch.send(3) ? 1 : -1;  // waits: full
        stage = ch.send(4) ? 2 : -2;  // waits until the receiver leaves
    });
    auto settle = [&](int want) {
        const auto give_up = std::chrono::steady_clock::now() + 2s;
        while (stage.load() != want && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(1ms);
        }
        std::this_thread::sleep_for(20ms);  // and it stays there
        return stage.load();
    };
    EXPECT_EQ(settle(0), 0) << "a send into a full channel must wait";
    int v = 0;
    ASSERT_EQ(ch.receive(v, 2s), channel<int>::receive_status::item);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(settle(1), 1);
    ch.close_receiver();
    producer.join();
    EXPECT_EQ(stage.load(), -2);
    EXPECT_FALSE(ch.receiver_alive());
    EXPECT_FALSE(ch.send(8));
    asio::io_context ctx(1);
    std::optional<bool> sent;
    ch.async_send(9, asio::bind_executor(ctx, [&](bool ok) { sent = ok; }));
    run_bounded(ctx);
    EXPECT_EQ(sent, false);
}

// Thread senders and coroutine senders at once on a small channel, the coroutines on two
// runtime threads: the receiver gets every item, each sender's in the order sent.
TEST(ChannelTest, MixedSendersLoseNothingAndKeepEachSendersOrder) {
    constexpr int per_sender = 300, thread_senders = 3, coroutine_senders = 2;
    constexpr int senders = thread_senders + coroutine_senders;
    channel<std::pair<int, int>> ch(4);
    asio::io_context ctx(2);
    for (int c = 0; c < coroutine_senders; ++c) {
        asio::co_spawn(
            asio::make_strand(ctx),
            [&ch, id = thread_senders + c]() -> asio::awaitable<void> {
                for (int i = 0; i < per_sender; ++i) {
                    if (!co_await ch.async_send({id, i}, asio::use_awaitable)) co_return;
                }
            },
            asio::detached);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_senders; ++t) {
        threads.emplace_back([&ch, t] {
            for (int i = 0; i < per_sender && ch.send({t, i}); ++i) {
            }
        });
    }
    for (int t = 0; t < 2; ++t) threads.emplace_back([&ctx] { ctx.run_for(10s); });
    std::vector<int> next(senders, 0);
    int received = 0, out_of_order = 0;
    std::pair<int, int> item;
    while (received < senders * per_sender &&
           ch.receive(item, 2s) == channel<std::pair<int, int>>::receive_status::item) {
        if (item.second != next[item.first]++) ++out_of_order;
        ++received;
    }
    ch.close_receiver();  // releases any sender still waiting should something be lost
    for (auto& t : threads) t.join();
    EXPECT_EQ(received, senders * per_sender);
    EXPECT_EQ(out_of_order, 0);
}

TEST(ChannelTest, ClosedSenderDrainsThenReportsClosed) {
    channel<std::string> ch(4);
    ASSERT_TRUE(ch.send("a"));
    ch.close_sender();
    std::string s;
    EXPECT_EQ(ch.receive(s, 10ms), channel<std::string>::receive_status::item);
    EXPECT_EQ(s, "a");
    EXPECT_EQ(ch.receive(s, 10ms), channel<std::string>::receive_status::closed);
    channel<std::string> idle(1);
    EXPECT_EQ(idle.receive(s, 5ms), channel<std::string>::receive_status::timeout);
}

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, OwnsExactlyOneDescriptor) {
    int raw[2];
    ASSERT_EQ(::pipe2(raw, O_CLOEXEC), 0);
    {
        unique_fd a(raw[0]);
        unique_fd b(std::move(a));
        EXPECT_FALSE(a.valid());
        EXPECT_EQ(b.get(), raw[0]);
        unique_fd c;
        c = std::move(b);
        EXPECT_TRUE(is_open(raw[0]));
        c.reset(raw[1]);  // closes the first, holds the second
        EXPECT_FALSE(is_open(raw[0]));
        EXPECT_TRUE(is_open(raw[1]));
        const int given = c.release();
        EXPECT_EQ(given, raw[1]);
        EXPECT_FALSE(c);
    }
    EXPECT_TRUE(is_open(raw[1])) << "a released descriptor is not closed";
    {
        unique_fd d(raw[1]);
    }
    EXPECT_FALSE(is_open(raw[1]));
}

}  // namespace
}  // namespace tessul
