// Running blocking work on the runtime's blocking pool from a coroutine, with an
// optional time limit.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "tessul/core/one_shot.hpp"
#include "tessul/core/runtime.hpp"
#include "tessul/core/time.hpp"

namespace tessul {

namespace detail {

// Completes a handler once, from whichever of the job, the timer or a cancellation
// comes first. The handler runs on its own associated executor.
template <class R>
struct blocking_wait {
    std::mutex mutex;
    one_shot<std::optional<R>> done;            // guarded by mutex
    std::unique_ptr<asio::steady_timer> timer;  // touched only on the handler's executor

    void finish(std::optional<R> value) {
        one_shot<std::optional<R>> h;
        {
            std::lock_guard lock(mutex);
            h = done.take();
        }
        h.complete(std::move(value));
    }
};

}  // namespace detail

// Runs job on rt's blocking pool. Completes with the job's result, or with nothing
// when `limit` passes first, when the operation is cancelled, or when the job throws.
// A job still running then goes on by itself and its result is dropped.
template <class R, class Token>
auto async_run_blocking(runtime& rt, std::function<R()> job, std::chrono::nanoseconds limit,
                        Token&& token) {
    return asio::async_initiate<Token, void(std::optional<R>)>(
        [&rt, limit](auto handler, std::function<R()> job) {
            using state_t = detail::blocking_wait<R>;
            auto state = std::make_shared<state_t>();
            auto ex = asio::get_associated_executor(handler);
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
                slot.assign([weak = std::weak_ptr<state_t>(state)](asio::cancellation_type) {
                    if (auto s = weak.lock()) s->finish(std::nullopt);
                });
            }
            state->done.set(std::move(handler));
            state->timer = std::make_unique<asio::steady_timer>(ex, clamp_wait(limit));
            state->timer->async_wait([state](std::error_code ec) {
                if (!ec) state->finish(std::nullopt);
            });
            const bool queued = rt.blocking().submit([state, ex, job = std::move(job)] {
                std::optional<R> value;
                try {
                    value = job();
                } catch (...) {
                }
                state->finish(std::move(value));
                // The timer belongs to the waiting side's executor.
                asio::post(ex, [state] { state->timer->cancel(); });
            });
            if (!queued) {
                state->finish(std::nullopt);
                state->timer->cancel();
            }
        },
        token, std::move(job));
}

}  // namespace tessul
