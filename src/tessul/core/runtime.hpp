// The process-wide async runtime: an Asio io_context run by named worker threads,
// plus a pool for blocking work. Built once, never shut down.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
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

class runtime {
public:
    // Starts `workers` threads named `name` with 2 MiB stacks, all running one
    // io_context. Fails with the system's message if a thread cannot be created.
    static result<std::unique_ptr<runtime>, runtime_build_error> build(std::uint64_t workers,
                                                                       const std::string& name);

    runtime(const runtime&) = delete;
    runtime& operator=(const runtime&) = delete;
    // Stops the io_context and joins the workers. Only a runtime that lost the race
    // to become the shared one is ever destroyed.
    ~runtime();

    asio::io_context& context() noexcept { return context_; }
    asio::any_io_executor executor() noexcept { return context_.get_executor(); }
    blocking_pool& blocking() noexcept { return blocking_; }
    [[nodiscard]] std::size_t worker_count() const noexcept { return workers_.size(); }

private:
    explicit runtime(const std::string& name);

    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> keep_running_;
    blocking_pool blocking_;
    std::vector<os_thread> workers_;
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

// Returns the shared runtime, building it from the environment on first use. Safe
// under concurrent first use: when two builds race, one wins and the other runtime
// is shut down. The thread name is read from the environment once per process.
shared_runtime_outcome ensure_shared_runtime(const env_lookup& env = process_env);

}  // namespace tessul
