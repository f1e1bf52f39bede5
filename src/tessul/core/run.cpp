// Driving a discovery source on a runtime.
#include "tessul/core/run.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <utility>

namespace tessul {

asio::awaitable<bool> match_sink::send(device_match m) {
    co_return co_await channel_->async_send(std::move(m), asio::use_awaitable);
}

std::shared_ptr<run_handle> run_handle::start(runtime& rt, discovery_source source,
                                              match_sink* sink,
                                              std::function<void(run_handle&)> on_finished) {
    std::shared_ptr<run_handle> handle(new run_handle(rt));
    handle->on_finished_ = std::move(on_finished);
    run_context ctx{&rt, sink};
    // The coroutine frame owns the source (and so its snapshot) until it completes.
    auto body = [](discovery_source src, run_context c) -> asio::awaitable<run_outcome> {
        co_return co_await src(c);
    };
    asio::dispatch(handle->strand_, [handle, body, source = std::move(source), ctx]() mutable {
        asio::co_spawn(
            handle->strand_, body(std::move(source), ctx),
            asio::bind_cancellation_slot(handle->cancel_.slot(),
                                         [handle](std::exception_ptr e, run_outcome outcome) {
                                             handle->finish(e, std::move(outcome));
                                         }));
    });
    return handle;
}

void run_handle::finish(std::exception_ptr e, run_outcome outcome) {
    {
        std::lock_guard lock(mutex_);
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                fault_ = ex.what();
            } catch (...) {
                fault_ = "unknown exception";
            }
        } else {
            outcome_ = std::move(outcome);
        }
        finished_ = true;
    }
    finished_cv_.notify_all();
    // finish() runs inside the coroutine's completion, where every exception is
    // caught. on_finished runs as a handler of its own instead, so that whatever it
    // throws leaves through the runtime thread's run loop: a thread that the
    // interpreter ends (by unwinding it) while it takes the interpreter lock during
    // finalisation must not be stopped by a catch-all on the way.
    if (auto fn = std::exchange(on_finished_, nullptr)) {
        asio::post(strand_, [self = shared_from_this(), fn = std::move(fn)] { fn(*self); });
    }
}

bool run_handle::wait_for(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    return finished_cv_.wait_for(lock, wait, [this] { return finished_; });
}

void run_handle::wait() {
    std::unique_lock lock(mutex_);
    finished_cv_.wait(lock, [this] { return finished_; });
}

run_outcome run_handle::take_outcome() {
    std::lock_guard lock(mutex_);
    return std::move(outcome_);
}

std::optional<std::string> run_handle::fault() const {
    std::lock_guard lock(mutex_);
    return fault_;
}

void run_handle::abandon() {
    asio::dispatch(strand_, [self = shared_from_this()] {
        self->cancel_.emit(asio::cancellation_type::terminal);
    });
}

}  // namespace tessul
