// A bounded channel between producers (coroutines or plain threads) and one receiving
// thread.
#pragma once

#include <asio/async_result.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

#include "tessul/core/one_shot.hpp"

namespace tessul {

// Holds at most `capacity` items in order. Senders are coroutines (async_send) or
// threads (send); the one receiver is a thread that blocks with a time-out, so that it
// can check for signals or a cancelled token between waits.
//  - A send is admitted while fewer than `capacity` items wait. Otherwise an async
//    send suspends (so a slow receiver slows the run) and a thread's send blocks,
//    until the receiver takes an item; waiting async sends are admitted in order.
//  - Once the receiver is gone (close_receiver) every waiting and later send fails at
//    once (false), and what was queued is dropped.
//  - Once the sending side is finished (close_sender), the receiver drains the queue
//    and then gets `closed`.
// The lock guards only the queue; no handler ever runs under it, and a send completes
// on its handler's own executor, never inside receive().
template <class T>
class channel {
public:
    explicit channel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
    channel(const channel&) = delete;
    channel& operator=(const channel&) = delete;

    template <class Token>
    auto async_send(T item, Token&& token) {
        return asio::async_initiate<Token, void(bool)>(
            [this](auto handler, T item) {
                std::unique_lock lock(mutex_);
                if (receiver_gone_) {
                    lock.unlock();
                    one_shot<bool>(std::move(handler)).complete(false);
                    return;
                }
                if (queue_.size() < capacity_) {
                    queue_.push_back(std::move(item));
                    lock.unlock();
                    readable_.notify_one();
                    one_shot<bool>(std::move(handler)).complete(true);
                    return;
                }
                blocked_.push_back(blocked{std::move(item), one_shot<bool>(std::move(handler))});
            },
            token, std::move(item));
    }

    // Blocks the calling thread while the channel is full; false once the receiver is
    // gone.
    bool send(T item) {
        std::unique_lock lock(mutex_);
        ++waiting_threads_;
        writable_.wait(lock, [&] { return receiver_gone_ || queue_.size() < capacity_; });
        --waiting_threads_;
        if (receiver_gone_) return false;
        queue_.push_back(std::move(item));
        lock.unlock();
        readable_.notify_one();
        return true;
    }

    // The sending side is finished: once the queue drains, receive() reports closed.
    void close_sender() {
        {
            std::lock_guard lock(mutex_);
            sender_closed_ = true;
        }
        readable_.notify_all();
    }

    enum class receive_status { item, closed, timeout };

    // Waits at most `wait` for an item.
    receive_status receive(T& out, std::chrono::nanoseconds wait) {
        one_shot<bool> admitted;
        bool room = false;
        {
            std::unique_lock lock(mutex_);
            if (!readable_.wait_for(lock, wait,
                                    [this] { return !queue_.empty() || sender_closed_; })) {
                return receive_status::timeout;
            }
            if (queue_.empty()) return receive_status::closed;
            out = std::move(queue_.front());
            queue_.pop_front();
            if (!blocked_.empty()) {  // room again: admit the oldest waiting sender
                queue_.push_back(std::move(blocked_.front().item));
                admitted = std::move(blocked_.front().done);
                blocked_.pop_front();
            } else {
                room = waiting_threads_ > 0;
            }
        }
        admitted.complete(true);
        if (room) writable_.notify_one();
        return receive_status::item;
    }

    // The receiver is gone: every waiting and later send fails.
    void close_receiver() {
        std::deque<blocked> failed;
        {
            std::lock_guard lock(mutex_);
            receiver_gone_ = true;
            queue_.clear();
            failed.swap(blocked_);
        }
        writable_.notify_all();
        for (auto& sender : failed) sender.done.complete(false);
    }

    [[nodiscard]] bool receiver_alive() const {
        std::lock_guard lock(mutex_);
        return !receiver_gone_;
    }

private:
    struct blocked {
        T item;
        one_shot<bool> done;
    };

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable readable_;
    std::condition_variable writable_;
    std::deque<T> queue_;
    std::deque<blocked> blocked_;
    std::size_t waiting_threads_ = 0;
    bool sender_closed_ = false;
    bool receiver_gone_ = false;
};

}  // namespace tessul
