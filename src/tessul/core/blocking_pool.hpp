// A pool for blocking work: threads made on demand, idle ones retire.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace tessul {

// Jobs run in submission order on up to max_threads threads. A job that finds no
// idle thread starts a new one while fewer than max_threads exist; otherwise it waits
// in the queue. A thread that has had nothing to do for idle_timeout ends.
//
// Threads: submit() may be called from any thread. The lock guards only the queue
// and counters and is never held while a job runs.
class blocking_pool {
public:
    struct options {
        std::size_t max_threads = 512;
        std::chrono::milliseconds idle_timeout{10'000};
        std::string thread_name;
        std::size_t stack_size = 2 * 1024 * 1024;
    };

    explicit blocking_pool(options opts);
    blocking_pool(const blocking_pool&) = delete;
    blocking_pool& operator=(const blocking_pool&) = delete;
    // Waits until every thread has left; jobs still queued are dropped.
    ~blocking_pool();

    // Queues job. Returns false only when no thread exists and none could be made, in
    // which case the job is not kept.
    bool submit(std::function<void()> job);

    // Threads alive right now (for tests and diagnostics).
    [[nodiscard]] std::size_t thread_count() const;

private:
    void worker_loop();

    options opts_;
    mutable std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable all_gone_;
    std::deque<std::function<void()>> queue_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace tessul
