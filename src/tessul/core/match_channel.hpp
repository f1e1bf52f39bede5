// The bounded channel between a discovery run and the thread that streams its
// matches to Python.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "tessul/core/device_match.hpp"

namespace tessul {

inline constexpr std::size_t streaming_capacity = 256;

// Senders are coroutines on a runtime; the one receiver is a plain thread.
//  - A send completes with true once its match is queued. While `capacity` matches
//    are waiting it suspends (so a slow receiver slows the run), and it completes at
//    once with false when the receiver is gone.
//  - The receiver blocks with a time-out, so that it can check for signals between
//    waits.
// The lock guards only the queue; no handler ever runs under it.
class match_channel {
public:
    explicit match_channel(std::size_t capacity = streaming_capacity) : capacity_(capacity) {}

    template <class Token>
    auto async_send(device_match m, Token&& token) {
        return asio::async_initiate<Token, void(bool)>(
            [this](auto handler, device_match m) {
                std::unique_lock lock(mutex_);
                if (receiver_gone_) {
                    lock.unlock();
                    complete(std::move(handler), false);
                    return;
                }
                if (queue_.size() < capacity_) {
                    queue_.push_back(std::move(m));
                    lock.unlock();
                    readable_.notify_one();
                    complete(std::move(handler), true);
                    return;
                }
                blocked_.push_back(
                    std::make_unique<blocked_sender<decltype(handler)>>(std::move(m), std::move(handler)));
            },
            token, std::move(m));
    }

    // The sending side is finished: once the queue drains, receive() reports closed.
    void close_sender();

    enum class receive_status { item, closed, timeout };
    receive_status receive(device_match& out, std::chrono::milliseconds wait);

    // The receiver is gone: every waiting and later send fails.
    void close_receiver();

private:
    struct blocked_base {
        device_match match;
        explicit blocked_base(device_match m) : match(std::move(m)) {}
        virtual ~blocked_base() = default;
        virtual void resume(bool ok) = 0;
    };
    template <class Handler>
    struct blocked_sender final : blocked_base {
        Handler handler;
        blocked_sender(device_match m, Handler h) : blocked_base(std::move(m)), handler(std::move(h)) {}
        void resume(bool ok) override { complete(std::move(handler), ok); }
    };

    template <class Handler>
    static void complete(Handler&& handler, bool ok) {
        auto ex = asio::get_associated_executor(handler);
        asio::post(ex, [h = std::forward<Handler>(handler), ok]() mutable { std::move(h)(ok); });
    }

    std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable readable_;
    std::deque<device_match> queue_;
    std::deque<std::unique_ptr<blocked_base>> blocked_;
    bool sender_closed_ = false;
    bool receiver_gone_ = false;
};

}  // namespace tessul
