// A completion handler kept until an event happens, then completed exactly once on
// its own associated executor: the one holder of type-erased handlers in the core.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/post.hpp>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

namespace tessul {

// Holds at most one handler taking Args. complete() posts it to the handler's own
// associated executor, never running it inside the caller, so that a caller may
// complete while holding its own lock. Completing an empty holder does nothing, so the
// first of several racing events wins and the others find nothing to complete.
//
// Not thread-safe by itself: callers guard set(), waiting(), complete() and take()
// with their own lock. Moving a holder moves the handler.
template <class... Args>
class one_shot {
public:
    one_shot() = default;
    template <class Handler>
        requires(!std::is_same_v<std::decay_t<Handler>, one_shot>)
    explicit one_shot(Handler handler) {
        set(std::move(handler));
    }

    template <class Handler>
    void set(Handler handler) {
        held_ = std::make_unique<holder<Handler>>(std::move(handler));
    }
    [[nodiscard]] bool waiting() const noexcept { return held_ != nullptr; }

    // Posts the handler with args; nothing happens when no handler is held.
    void complete(Args... args) {
        if (auto h = std::move(held_)) h->post(std::move(args)...);
    }

    // Hands the handler over, so that it can be completed after the caller's lock is
    // released (the posting itself may take another lock).
    [[nodiscard]] one_shot take() noexcept {
        one_shot out;
        out.held_ = std::move(held_);
        return out;
    }

private:
    struct base {
        virtual ~base() = default;
        virtual void post(Args... args) = 0;
    };
    template <class Handler>
    struct holder final : base {
        Handler handler;
        explicit holder(Handler h) : handler(std::move(h)) {}
        void post(Args... args) override {
            auto ex = asio::get_associated_executor(handler);
            asio::post(
                ex, [h = std::move(handler), t = std::make_tuple(std::move(args)...)]() mutable {
                    std::apply([&](auto&&... a) { std::move(h)(std::move(a)...); }, std::move(t));
                });
        }
    };
    std::unique_ptr<base> held_;
};

}  // namespace tessul
