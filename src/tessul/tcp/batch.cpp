// The batch engine.
#include "tessul/tcp/batch.hpp"

#include <algorithm>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "tessul/core/one_shot.hpp"
#include "tessul/core/task_group.hpp"
#include "tessul/platform/descriptors.hpp"

namespace tessul::tcp {
namespace {

// A stream of batches, shared by its workers. Workers take targets in order until none
// are left, so at most `worker_limit` attempts are in flight, and go on to the next
// batch's targets while the last attempts of the batch before are still out; each
// batch's matches, in completion order, are released whole once all its attempts have
// ended and every batch before it has been released.
struct stream_state {
    stream_state(batch_source s, std::shared_ptr<const run_config> c, std::optional<std::string> h,
                 std::size_t limit, cancel_flag_ref f, std::size_t priority,
                 std::shared_ptr<link_evidence> e, bool open, bool last = false)
        : config(std::move(c)), evidence(std::move(e)), known_open(open), closing(last),
          hostname(std::move(h)), worker_limit(std::max<std::size_t>(limit, 1)), flag(std::move(f)),
          workers(worker_limit), priority_batches(priority), source(std::move(s)) {}

    const std::shared_ptr<const run_config> config;
    const std::shared_ptr<link_evidence> evidence;  // null: every target is tried once
    const bool known_open;
    const bool closing;  // the closing round: what times out is not kept again
    const std::optional<std::string> hostname;
    const std::size_t worker_limit;
    const cancel_flag_ref flag;          // see take()
    task_group workers;                  // stopping it ends the taking of targets
    const std::size_t priority_batches;  // at the front, not held back by the receiver

    // The next target and its batch; false once none is left, or the flag is set. The
    // flag is read for every target of the stream but those of its first batch and of
    // the oldest batch still running: a batch whose attempts start while the one before
    // still runs goes no further once the flag is set, as if it had waited for that
    // batch to end and then read the flag; a batch that has begun properly runs to its
    // end. Also false, for now, while the receiver is two batches behind (the priority
    // batches at the front aside): the worker then ends, and the stream goes on once
    // the receiver catches up (delivered()).
    bool take(probe_target& t, std::size_t& batch) {
        std::lock_guard lock(mutex_);
        if (exhausted_) return false;
        if (workers.stop_requested()) return exhaust();
        if (!held_) {
            probe_target next;
            std::size_t next_batch = 0;
            if (!source(next, next_batch)) return exhaust();
            held_.emplace(next, next_batch);
        }
        const auto [next, next_batch] = *held_;
        if (reads_flag(next_batch) && is_cancelled(flag)) {
            held_.reset();
            return exhaust();
        }
        if (next_batch >= std::max(delivered_, priority_batches) + 2) {
            parked_ = true;
            return false;
        }
        held_.reset();
        t = next;
        batch = next_batch;
        if (batch != newest_) {
            if (newest_ != no_batch) open_[newest_].closed = true;
            newest_ = batch;
        }
        ++open_[batch].outstanding;
        return true;
    }

    // The receiver has taken one more batch; true when workers stopped to wait for it
    // and have to be started again.
    bool delivered() {
        std::lock_guard lock(mutex_);
        ++delivered_;
        return std::exchange(parked_, false);
    }

    // One attempt of `batch` has ended.
    void done(std::size_t batch, std::optional<device_match> m) {
        std::lock_guard lock(mutex_);
        auto& b = open_[batch];
        if (m) b.matches.push_back(std::move(*m));
        --b.outstanding;
        release();
    }

    // The batches released since the last call, in order; `finished` once every
    // target has been taken and every batch released.
    std::vector<std::vector<device_match>> ready(bool& finished) {
        std::lock_guard lock(mutex_);
        finished = finished_;
        return std::exchange(ready_, {});
    }

    // Completes once a batch is released or the stream has finished (at once when one
    // was since the last wait), or with operation_aborted when cancelled.
    template <class Token>
    auto async_wait_ready(Token&& token) {
        return asio::async_initiate<Token, void(std::error_code)>(
            [this](auto handler) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                std::lock_guard lock(mutex_);
                if (signalled_ || finished_) {
                    signalled_ = false;
                    one_shot<std::error_code>(std::move(handler)).complete({});
                    return;
                }
                if (slot.is_connected()) {
                    slot.assign([this](asio::cancellation_type) {
                        std::lock_guard lock(mutex_);
                        waiter_.complete(asio::error::operation_aborted);
                    });
                }
                waiter_.set(std::move(handler));
            },
            token);
    }

private:
    static constexpr std::size_t no_batch = std::numeric_limits<std::size_t>::max();

    // Under the lock: whether a target of `batch` is taken only while the flag is clear.
    [[nodiscard]] bool reads_flag(std::size_t batch) const {
        if (newest_ == no_batch) return false;  // the stream's first batch
        return open_.empty() || batch != open_.begin()->first;
    }
    struct open_batch {
        std::vector<device_match> matches;
        std::size_t outstanding = 0;
        bool closed = false;  // every target of it has been taken
    };

    // Under the lock: no target is left to take.
    bool exhaust() {
        exhausted_ = true;
        if (newest_ != no_batch) open_[newest_].closed = true;
        release();
        return false;
    }

    // Under the lock: moves the finished batches at the front to `ready_`.
    void release() {
        bool any = false;
        while (!open_.empty()) {
            auto first = open_.begin();
            if (!first->second.closed || first->second.outstanding > 0) break;
            ready_.push_back(std::move(first->second.matches));
            open_.erase(first);
            any = true;
        }
        if (exhausted_ && open_.empty()) {
            any = any || !finished_;
            finished_ = true;
        }
        if (!any) return;
        if (waiter_.waiting()) {
            waiter_.complete({});
        } else {
            signalled_ = true;
        }
    }

    std::mutex mutex_;  // guards everything below
    batch_source source;
    bool exhausted_ = false;
    std::optional<std::pair<probe_target, std::size_t>> held_;  // read, not yet taken
    std::size_t newest_ = no_batch;  // the batch of the last target taken
    std::size_t delivered_ = 0;      // batches the receiver has taken
    bool parked_ = false;            // a worker ended to wait for the receiver
    std::map<std::size_t, open_batch> open_;
    std::vector<std::vector<device_match>> ready_;
    bool finished_ = false;
    bool signalled_ = false;
    one_shot<std::error_code> waiter_;
};

void spawn_worker(runtime& rt, const std::shared_ptr<stream_state>& b);

// Takes targets in order until none are left. Attempts settled at once (a refusal, a
// loopback connect without a command) never suspend; before an attempt that has to
// wait, the worker brings in one more worker (up to the stream's limit) so that
// `limit` attempts can be in flight while a lone worker handles quick ones alone.
asio::awaitable<void> batch_worker(runtime& rt, std::shared_ptr<stream_state> b) {
    const std::string* hostname = b->hostname ? &*b->hostname : nullptr;
    probe_target target;
    std::size_t batch = 0;
    link_evidence* const e = b->evidence.get();
    while (b->take(target, batch)) {
        std::optional<device_match> m;
        try {
            // The target's tries, one after another (see link_evidence): a retry after a
            // time-out, or one calibration after a refusal.
            bool calibrating = false;
            std::chrono::nanoseconds first_limit{0};  // the first try's time-out
            for (unsigned tries = 0;; ++tries) {
                attempt_report report;
                const auto started = std::chrono::steady_clock::now();
                connect_start start = start_attempt(target, *b->config);
                if (start.state == connect_state::no_descriptor) {
                    start = co_await start_attempt_when_possible(target, *b->config);
                }
                std::optional<descriptor_hold> holding;
                if (start.socket) holding.emplace();
                if (e && start.state == connect_state::connected) e->connected_at_once();
                if (must_wait(start, *b->config)) {
                    spawn_worker(rt, b);
                    std::optional<std::chrono::nanoseconds> limit;
                    if (e) limit = e->timeout(tries, b->known_open);
                    if (limit && tries == 0) first_limit = *limit;
                    link_evidence* pilots = tries == 0 && !b->known_open ? e : nullptr;
                    m = co_await finish_attempt(std::move(start), target, *b->config, hostname,
                                                limit, &report, pilots, started,
                                                batch < b->priority_batches);
                } else if (start.state == connect_state::connected) {
                    m = tcp_match(target, hostname);
                }
                if (!e) break;
                if (report.answered && report.rtt) e->answered(*report.rtt);
                if (calibrating) {
                    e->calibrated(report.answered);
                    break;
                }
                // A retry's answer shows loss only if the first try would have had it in
                // time; a later one shows a slow link, which the time-out now follows.
                if (tries > 0 && !b->known_open)
                    e->retried(report.answered && report.rtt && *report.rtt <= first_limit);
                if (report.timed_out) {
                    if (e->retry_now(tries + 1, b->known_open)) continue;
                    if (tries == 0 && !b->known_open && !b->closing) {
                        // A priority target is settled inside its batch, whose matches
                        // come first and carry its label: tried once more now rather
                        // than kept for the closing round, unless it has waited as a
                        // pilot already.
                        if (batch >= b->priority_batches) {
                            e->defer(target);
                        } else if (!report.pilot) {
                            continue;
                        }
                    }
                    break;
                }
                if (tries == 0 && report.refused && e->calibrate_now()) {
                    calibrating = true;
                    continue;
                }
                break;
            }
        } catch (const std::exception&) {
            m.reset();  // an attempt that failed unexpectedly is no match
        }
        b->done(batch, std::move(m));
    }
}

// Starts one more worker unless the stream already has its limit (checked first, so
// that no worker is made only to be refused). The workers spread over the runtime's
// lanes, taken in turn, and each stays on its own; each starts from a posted handler,
// never nested inside the worker that asked for it.
void spawn_worker(runtime& rt, const std::shared_ptr<stream_state>& b) {
    if (b->workers.running() >= b->worker_limit) return;
    b->workers.spawn(rt.executor(), batch_worker(rt, b));
}

}  // namespace

namespace {

// The targets of one batch, in order.
batch_source single_batch(std::vector<probe_target> targets) {
    return [targets = std::move(targets), next = std::size_t{0}](probe_target& t,
                                                                 std::size_t& batch) mutable {
        if (next == targets.size()) return false;
        t = targets[next++];
        batch = 0;
        return true;
    };
}

// Runs the stream's workers, `initial` to begin with, and hands each batch released to
// `receive` until all have been. Abandoning the run, or a receiver that fails, stops
// the workers from taking further targets; the attempts under way run to their ends on
// their own.
asio::awaitable<void> drive(runtime& rt, const std::shared_ptr<stream_state>& b,
                            std::size_t initial, const batch_receiver& receive) {
    for (std::size_t w = 0; w < initial; ++w) spawn_worker(rt, b);
    try {
        for (;;) {
            std::error_code ec;
            co_await b->async_wait_ready(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) throw std::system_error(ec);
            bool finished = false;
            for (auto& matches : b->ready(finished)) {
                co_await receive(std::move(matches));
                // A receiver that keeps the stream waiting (a slow streaming callback)
                // holds the workers back once they are two batches ahead of it.
                if (b->delivered()) {
                    for (std::size_t w = 0; w < initial; ++w) spawn_worker(rt, b);
                }
            }
            if (finished) break;
        }
    } catch (...) {
        b->workers.request_stop();
        throw;
    }
    co_await b->workers.async_join(asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> run_probe_stream(runtime& rt, batch_source source,
                                       std::shared_ptr<const run_config> config,
                                       std::optional<std::string> hostname, std::size_t concurrency,
                                       cancel_flag_ref flag, const batch_receiver& receive,
                                       std::size_t priority_batches,
                                       std::shared_ptr<link_evidence> evidence, bool known_open) {
    if (is_cancelled(flag)) co_return;
    auto b = std::make_shared<stream_state>(std::move(source), config, hostname, concurrency, flag,
                                            priority_batches, evidence, known_open);
    // One worker per runtime thread to begin with; more join while attempts wait.
    const std::size_t initial =
        std::min<std::size_t>(b->worker_limit, std::max<std::size_t>(rt.worker_count(), 1));
    co_await drive(rt, b, initial, receive);
    if (!evidence || is_cancelled(flag)) co_return;

    // The closing round (the pilots, which ran in their workers, have ended with them).
    auto again = evidence->take_deferred();
    if (again.empty()) co_return;
    auto c = std::make_shared<stream_state>(single_batch(std::move(again)), std::move(config),
                                            std::move(hostname), concurrency, std::move(flag), 0,
                                            std::move(evidence), known_open, true);
    co_await drive(rt, c, initial, receive);
}

asio::awaitable<std::vector<device_match>> run_probe_batch(
    runtime& rt, std::vector<probe_target> targets, std::shared_ptr<const run_config> config,
    std::optional<std::string> hostname, std::size_t concurrency, cancel_flag_ref flag,
    std::shared_ptr<link_evidence> evidence, bool known_open) {
    std::vector<device_match> found;
    if (targets.empty() || is_cancelled(flag)) co_return found;
    const std::size_t limit = std::min(concurrency, targets.size());
    co_await run_probe_stream(
        rt, single_batch(std::move(targets)), std::move(config), std::move(hostname), limit,
        nullptr,
        [&](std::vector<device_match> matches) -> asio::awaitable<void> {
            // The batch, then what a closing round finds.
            for (auto& m : matches) found.push_back(std::move(m));
            co_return;
        },
        0, std::move(evidence), known_open);
    co_return found;
}

std::size_t attempt_budget(std::uint64_t requested) {
    constexpr std::uint64_t reserve = 64;  // descriptors left for everything else
    const auto free = descriptors_free(requested, reserve);
    if (!free) return static_cast<std::size_t>(std::clamp<std::uint64_t>(requested, 1, 1024));
    const std::uint64_t coming_back = descriptor_hold::held();
    return static_cast<std::size_t>(
        std::clamp<std::uint64_t>(std::min(requested, *free + coming_back), 1, 1 << 20));
}

}  // namespace tessul::tcp
