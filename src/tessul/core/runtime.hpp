// The process-wide async runtime: named worker threads, each running an Asio
// io_context of its own (a lane), plus a pool for blocking work. Built once, never
// shut down.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessul/core/blocking_pool.hpp"
#include "tessul/core/result.hpp"
#include "tessul/core/runtime_env.hpp"
#include "tessul/core/thread.hpp"

namespace tessul {

struct runtime_build_error {
    bool zero_workers = false;  // refused before building: "Worker threads cannot be set to 0"
    std::string text;           // the operating system's message otherwise
};

// Work is spread over the lanes as it is handed out: each call to executor() gives the
// next lane's. A lane is run by its thread alone, so its handlers never run at once and
// its sockets' readiness is waited for and handled on one thread, with no hand-over
// between threads for each completion (a wake-up of the other thread, which a sweep of
// many short attempts would otherwise pay again and again). Anything spawned on one
// executor stays on its lane; work of any length belongs in the blocking pool, since it
// holds up its lane meanwhile.
class runtime {
public:
    // Starts `workers` threads named `name` with 2 MiB stacks, each running a lane.
    // Fails with the system's message if a thread or a lane cannot be created.
    static result<std::unique_ptr<runtime>, runtime_build_error> build(std::uint64_t workers,
                                                                       const std::string& name);

    runtime(const runtime&) = delete;
    runtime& operator=(const runtime&) = delete;
    // Stops the io_context and joins the workers. Only a runtime that lost the race
    // to become the shared one is ever destroyed.
    ~runtime();

    // The next lane's executor, in turn; any thread may call it.
    asio::any_io_executor executor() noexcept;
    blocking_pool& blocking() noexcept { return blocking_; }
    [[nodiscard]] std::size_t worker_count() const noexcept { return workers_.size(); }

private:
    explicit runtime(const std::string& name);

    struct lane {
        lane();
        asio::io_context context;  // one thread runs it
        asio::executor_work_guard<asio::io_context::executor_type> keep_running;
    };

    blocking_pool blocking_;
    std::vector<std::unique_ptr<lane>> lanes_;  // lanes_[i] is run by workers_[i]
    std::vector<os_thread> workers_;
    std::atomic<std::size_t> next_lane_{0};
};

struct shared_runtime_outcome {
    runtime* rt = nullptr;  // set on success
    std::optional<runtime_build_error> error;
    std::optional<worker_count_diagnostic> diagnostic;  // to be logged by the caller
    std::uint64_t workers = 0;                          // the count a build was tried with
};

// The shared runtime if it has been built, else nullptr.
runtime* shared_runtime_if_built() noexcept;

// After fork() the child holds the parent's runtimes without their threads, so work
// handed to them would never run. Each cell given here is emptied in a forked child
// (the parent's runtime is left as it is, unused), and the child builds its own on
// first use. Cells live for the whole process; at most a few are ever registered.
void forget_in_forked_child(std::atomic<runtime*>& cell) noexcept;

// Returns the shared runtime, building it on first use from the variables `env` gives
// (the process environment, in the extension). Safe under concurrent first use: when
// two builds race, one wins and the other runtime is shut down. The thread name is
// read from `env` once per process.
shared_runtime_outcome ensure_shared_runtime(const env_lookup& env);

}  // namespace tessul
