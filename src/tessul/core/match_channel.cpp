// The bounded streaming channel.
#include "tessul/core/match_channel.hpp"

namespace tessul {

void match_channel::close_sender() {
    {
        std::lock_guard lock(mutex_);
        sender_closed_ = true;
    }
    readable_.notify_all();
}

match_channel::receive_status match_channel::receive(device_match& out,
                                                     std::chrono::milliseconds wait) {
    std::unique_ptr<blocked_base> admitted;
    {
        std::unique_lock lock(mutex_);
        if (!readable_.wait_for(lock, wait, [this] { return !queue_.empty() || sender_closed_; })) {
            return receive_status::timeout;
        }
        if (queue_.empty()) return receive_status::closed;
        out = std::move(queue_.front());
        queue_.pop_front();
        if (!blocked_.empty()) {  // room again: admit the oldest waiting sender
            admitted = std::move(blocked_.front());
            blocked_.pop_front();
            queue_.push_back(std::move(admitted->match));
        }
    }
    if (admitted) admitted->resume(true);
    return receive_status::item;
}

void match_channel::close_receiver() {
    std::deque<std::unique_ptr<blocked_base>> failed;
    {
        std::lock_guard lock(mutex_);
        receiver_gone_ = true;
        queue_.clear();
        failed.swap(blocked_);
    }
    for (auto& sender : failed) sender->resume(false);
}

}  // namespace tessul
