// A pool for blocking work.
#include "tessul/core/blocking_pool.hpp"

#include "tessul/core/thread.hpp"

namespace tessul {

blocking_pool::blocking_pool(options opts) : opts_(std::move(opts)) {}

blocking_pool::~blocking_pool() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    queue_.clear();
    work_ready_.notify_all();
    all_gone_.wait(lock, [this] { return threads_ == 0; });
}

bool blocking_pool::submit(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(job));
    if (idle_ >= queue_.size()) {
        work_ready_.notify_one();
        return true;
    }
    if (threads_ < opts_.max_threads) {
        os_thread t;
        auto ec =
            os_thread::start(t, [this] { worker_loop(); }, opts_.thread_name, opts_.stack_size);
        if (!ec) {
            ++threads_;
            t.detach();
            return true;
        }
        if (threads_ == 0) {
            queue_.pop_back();
            return false;
        }
    }
    // At the cap (or the system refused a thread): an existing thread takes it later.
    work_ready_.notify_one();
    return true;
}

std::size_t blocking_pool::thread_count() const {
    std::lock_guard lock(mutex_);
    return threads_;
}

void blocking_pool::worker_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!queue_.empty() && !stopping_) {
            auto job = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            job();
            job = nullptr;  // destroy captured state outside the lock
            lock.lock();
            continue;
        }
        if (stopping_) break;
        ++idle_;
        const bool woke = work_ready_.wait_for(lock, opts_.idle_timeout,
                                               [this] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (!woke) break;  // idle for too long
    }
    if (--threads_ == 0) all_gone_.notify_all();
}

}  // namespace tessul
