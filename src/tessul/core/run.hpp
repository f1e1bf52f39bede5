// Discovery sources and the handle through which a plain thread drives one on a
// runtime. A source is an Asio coroutine; it never touches Python.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tessul/core/device_match.hpp"
#include "tessul/core/error.hpp"
#include "tessul/core/match_channel.hpp"
#include "tessul/core/runtime.hpp"

namespace tessul {

// What a run ends with: its matches, or the error that ended it.
struct run_outcome {
    std::vector<device_match> matches;
    std::optional<tessul_error> error;
};

// The sending end of a streaming channel, handed to a source. A failed send (the
// receiver is gone) is reported as false; sources ignore it and go on.
class match_sink {
public:
    explicit match_sink(std::shared_ptr<match_channel> channel) : channel_(std::move(channel)) {}
    asio::awaitable<bool> send(device_match m);

private:
    std::shared_ptr<match_channel> channel_;
};

// Everything a source gets besides its own configuration snapshot.
struct run_context {
    runtime* rt;       // where the run's tasks, timers and blocking work go
    match_sink* sink;  // null unless the run streams; outlives the run
};

// A source: runs to completion, reads its cancellation flag at its own points and
// ends normally with what it has when the flag is set.
using discovery_source = std::function<asio::awaitable<run_outcome>(run_context)>;

// One run of a source on a runtime, as seen from the thread that started it.
//
// Threads: start() and every member may be called from any thread; the run itself
// executes on the runtime under a strand of its own. wait_for() blocks the caller.
class run_handle : public std::enable_shared_from_this<run_handle> {
public:
    // on_finished, if given, runs on a runtime thread once the outcome is in place, as
    // a handler of its own outside the run's coroutine: an exception or a thread exit
    // from it leaves through the runtime thread's run loop.
    static std::shared_ptr<run_handle> start(runtime& rt, discovery_source source,
                                             match_sink* sink = nullptr,
                                             std::function<void(run_handle&)> on_finished = {});

    // True once the run has finished; waits at most `wait`.
    bool wait_for(std::chrono::milliseconds wait);
    // Blocks until the run has finished.
    void wait();

    // After the run finished: its outcome. A source that threw is a fault, whose
    // text is returned by fault().
    run_outcome take_outcome();
    [[nodiscard]] std::optional<std::string> fault() const;

    // Nobody will wait for this run any more: cancel it at its next suspension point.
    void abandon();

private:
    explicit run_handle(runtime& rt) : strand_(asio::make_strand(rt.executor())) {}
    void finish(std::exception_ptr e, run_outcome outcome);

    asio::strand<asio::any_io_executor> strand_;
    asio::cancellation_signal cancel_;  // used on strand_ only
    mutable std::mutex mutex_;
    std::condition_variable finished_cv_;
    bool finished_ = false;
    run_outcome outcome_;
    std::optional<std::string> fault_;
    std::function<void(run_handle&)> on_finished_;
};

}  // namespace tessul
