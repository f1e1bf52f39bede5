// A group of coroutines spawned, joined and stopped together.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <cstddef>
#include <exception>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "tessul/core/one_shot.hpp"

namespace tessul {

// Tasks are coroutines, each spawned on an executor of its own choosing (a strand
// per task spreads them over the runtime's threads; the run's own strand keeps them
// with the run). The group counts them while they run, and:
//  - bounds them: at most `limit` run at once; spawn() refuses more, and refuses
//    everything once the group is stopping;
//  - joins them: async_join() completes with true once none runs;
//  - stops them: request_stop() only raises a flag that tasks read between steps
//    (stop_requested()); cancel_all() also cancels every task spawned with
//    spawn_cancellable() through its cancellation slot (terminal), emitted on the
//    task's own executor. Cancelling a pending join does cancel_all() and completes
//    the join at once with false: the tasks may still be running, and joining again
//    waits for them. A group destroyed while tasks run does cancel_all() too.
//
// Threads: every member may be called from any thread. A task's on_done runs on the
// task's executor when it finishes, before the group counts it as done, so a join
// that completes with true comes after every on_done. Costs: a plain spawn allocates
// nothing beyond what co_spawn does (the coroutine frame and its start); a
// cancellable one adds one small record for its signal.
class task_group {
public:
    static constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

    // A limit of zero would admit no task ever: it is taken as one.
    explicit task_group(std::size_t limit = unbounded)
        : state_(std::make_shared<state>(limit == 0 ? 1 : limit)) {}
    task_group(const task_group&) = delete;
    task_group& operator=(const task_group&) = delete;
    ~task_group() {
        if (running() > 0) cancel_all();
    }

    // Spawns `task` on `ex`; the task starts from a handler posted there, never inside
    // the caller. on_done(std::exception_ptr[, T]) receives how it ended. False, and
    // nothing spawned, when `limit` tasks run already or the group is stopping.
    template <class Executor, class T, class OnDone>
    bool spawn(const Executor& ex, asio::awaitable<T> task, OnDone on_done) {
        if (!state_->enter(nullptr)) return false;
        start(ex, std::move(task), std::move(on_done), nullptr);
        return true;
    }
    template <class Executor>
    bool spawn(const Executor& ex, asio::awaitable<void> task) {
        return spawn(ex, std::move(task), [](std::exception_ptr) {});
    }

    // Like spawn(), and cancel_all() cancels the task through its cancellation slot.
    // The signal is emitted on `ex` while the task may be completing there: `ex` must
    // run one handler at a time (a strand, or a context with one thread).
    template <class Executor, class T, class OnDone>
    bool spawn_cancellable(const Executor& ex, asio::awaitable<T> task, OnDone on_done) {
        auto entry = std::make_shared<cancellable>(ex);
        if (!state_->enter(entry)) return false;
        start(ex, std::move(task), std::move(on_done), std::move(entry));
        return true;
    }

    void request_stop() noexcept { state_->stop.store(true, std::memory_order_relaxed); }
    [[nodiscard]] bool stop_requested() const noexcept {
        return state_->stop.load(std::memory_order_relaxed);
    }
    void cancel_all() { state_->cancel_all(); }

    [[nodiscard]] std::size_t running() const {
        std::lock_guard lock(state_->mutex);
        return state_->running;
    }

    // Completes with true once no task runs (at once when none does), or with false
    // when cancelled first (see above). One join at a time.
    template <class Token>
    auto async_join(Token&& token) {
        return asio::async_initiate<Token, void(bool)>(
            [st = state_](auto handler) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                std::lock_guard lock(st->mutex);
                if (st->running == 0) {
                    one_shot<bool>(std::move(handler)).complete(true);
                    return;
                }
                if (slot.is_connected()) {
                    slot.assign([weak = std::weak_ptr<state>(st)](asio::cancellation_type) {
                        if (auto s = weak.lock()) s->cancel_join();
                    });
                }
                st->joiner.set(std::move(handler));
            },
            token);
    }

private:
    // What cancel_all() needs of a cancellable task; touched on the task's executor.
    struct cancellable {
        explicit cancellable(asio::any_io_executor e) : ex(std::move(e)) {}
        asio::any_io_executor ex;
        asio::cancellation_signal signal;
        bool finished = false;
    };

    struct state {
        explicit state(std::size_t l) : limit(l) {}
        std::atomic<bool> stop{false};
        std::mutex mutex;  // guards the members below
        const std::size_t limit;
        std::size_t running = 0;
        std::list<std::shared_ptr<cancellable>> signals;
        one_shot<bool> joiner;

        bool enter(const std::shared_ptr<cancellable>& entry) {
            std::lock_guard lock(mutex);
            if (running >= limit || stop.load(std::memory_order_relaxed)) return false;
            ++running;
            if (entry) signals.push_back(entry);
            return true;
        }

        void leave(const std::shared_ptr<cancellable>& entry) {
            one_shot<bool> done;
            {
                std::lock_guard lock(mutex);
                if (entry) signals.remove(entry);
                if (--running == 0) done = joiner.take();
            }
            done.complete(true);
        }

        void cancel_all() {
            std::vector<std::shared_ptr<cancellable>> targets;
            {
                std::lock_guard lock(mutex);
                stop.store(true, std::memory_order_relaxed);
                targets.assign(signals.begin(), signals.end());
            }
            for (auto& t : targets) {
                asio::post(t->ex, [t] {
                    if (!t->finished) t->signal.emit(asio::cancellation_type::terminal);
                });
            }
        }

        void cancel_join() {
            one_shot<bool> join;
            {
                std::lock_guard lock(mutex);
                join = joiner.take();
            }
            if (!join.waiting()) return;  // the join had completed already
            cancel_all();
            join.complete(false);
        }
    };

    template <class Executor, class T, class OnDone>
    void start(const Executor& ex, asio::awaitable<T> task, OnDone on_done,
               std::shared_ptr<cancellable> entry) {
        asio::post(ex, [st = state_, ex, task = std::move(task), on_done = std::move(on_done),
                        entry = std::move(entry)]() mutable {
            auto finished = [st, on_done = std::move(on_done), entry](std::exception_ptr e,
                                                                      auto&&... value) mutable {
                if (entry) entry->finished = true;
                try {
                    on_done(e, std::forward<decltype(value)>(value)...);
                } catch (...) {
                    // a report that failed still ends the task
                }
                st->leave(entry);
            };
            if (entry) {
                asio::co_spawn(
                    ex, std::move(task),
                    asio::bind_cancellation_slot(entry->signal.slot(), std::move(finished)));
            } else {
                asio::co_spawn(ex, std::move(task), std::move(finished));
            }
        });
    }

    std::shared_ptr<state> state_;
};

}  // namespace tessul
