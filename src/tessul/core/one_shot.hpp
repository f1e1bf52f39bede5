// A completion handler kept until an event happens, then completed exactly once on
// its own associated executor.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/post.hpp>
#include <memory>
#include <tuple>
#include <utility>

namespace tessul {

// Not thread-safe by itself: callers guard set() and complete() with their own lock.
template <class... Args>
class one_shot {
public:
    template <class Handler>
    void set(Handler handler) {
        held_ = std::make_unique<holder<Handler>>(std::move(handler));
    }
    [[nodiscard]] bool waiting() const noexcept { return held_ != nullptr; }

    // Posts the handler with args; nothing happens when no handler is held.
    void complete(Args... args) {
        if (auto h = std::move(held_)) h->post(std::move(args)...);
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
            asio::post(ex, [h = std::move(handler), t = std::make_tuple(std::move(args)...)]() mutable {
                std::apply([&](auto&&... a) { std::move(h)(std::move(a)...); }, std::move(t));
            });
        }
    };
    std::unique_ptr<base> held_;
};

}  // namespace tessul
