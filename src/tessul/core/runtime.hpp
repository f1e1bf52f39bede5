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

// The process has two runtimes, each in a set-once cell, built on first use and never
// shut down; when two builds race, one wins and the other runtime is shut down.
//
// The shared runtime runs every blocking, streaming and watch run. Its size and thread
// name come from TESSUL_WORKER_THREADS and TESSUL_THREAD_NAME.
//
// The asyncio bridge's runtime runs discover_async's work and nothing else: separate
// lanes and a blocking pool of its own, so that an event loop's runs neither wait for
// nor hold up the shared runtime's, one worker per processor (2 when that cannot be
// told), threads named "tessul-async". It reads neither variable.
enum class runtime_kind { shared, bridge };

// The runtime of that kind if it has been built, else nullptr.
runtime* runtime_if_built(runtime_kind kind) noexcept;

// The runtime of that kind, built on first use; the shared one from the variables `env`
// gives (the process environment, in the extension), its thread name read from `env`
// once per process. Safe under concurrent first use.
shared_runtime_outcome ensure_runtime(runtime_kind kind, const env_lookup& env);

inline runtime* shared_runtime_if_built() noexcept {
    return runtime_if_built(runtime_kind::shared);
}
inline shared_runtime_outcome ensure_shared_runtime(const env_lookup& env) {
    return ensure_runtime(runtime_kind::shared, env);
}

}  // namespace tessul
