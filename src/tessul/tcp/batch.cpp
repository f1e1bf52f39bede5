// The batch engine: workers taking targets in order, a bound on attempts in flight,
// and the descriptor budget behind it.
#include "tessul/tcp/batch.hpp"

#include <algorithm>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <mutex>

#include "tessul/core/task_group.hpp"
#include "tessul/platform/descriptors.hpp"

namespace tessul::tcp {
namespace {

// One batch, shared by its workers. Workers take targets in order until none are left,
// so at most `worker_limit` attempts are in flight; matches are kept in completion order.
struct batch_state {
    batch_state(std::vector<probe_target> t, std::shared_ptr<const run_config> c,
                std::optional<std::string> h, std::size_t limit)
        : targets(std::move(t)), config(std::move(c)), hostname(std::move(h)),
          worker_limit(std::min(limit, targets.size())), workers(worker_limit) {}

    const std::vector<probe_target> targets;
    const std::shared_ptr<const run_config> config;
    const std::optional<std::string> hostname;
    const std::size_t worker_limit;
    std::atomic<std::size_t> next{0};
    task_group workers;  // stopping it ends the taking of targets

    std::mutex mutex;  // guards `matches`
    std::vector<device_match> matches;
};

void spawn_worker(runtime& rt, const std::shared_ptr<batch_state>& b);

// Takes targets in order until none are left. Attempts settled at once (a refusal, a
// loopback connect without a command) never suspend; before an attempt that has to
// wait, the worker brings in one more worker (up to the batch's limit) so that
// `limit` attempts can be in flight while a lone worker handles quick ones alone.
asio::awaitable<void> batch_worker(runtime& rt, std::shared_ptr<batch_state> b) {
    const std::string* hostname = b->hostname ? &*b->hostname : nullptr;
    while (!b->workers.stop_requested()) {
        const std::size_t i = b->next.fetch_add(1, std::memory_order_relaxed);
        if (i >= b->targets.size()) break;
        const probe_target& target = b->targets[i];
        std::optional<device_match> m;
        try {
            attempt_start start = start_attempt(target, *b->config);
            if (start.state() == connect_state::no_descriptor) {
                start = co_await start_attempt_when_possible(target, *b->config);
            }
            std::optional<socket_hold> holding;
            if (start.holds_socket()) holding.emplace();
            if (must_wait(start, *b->config)) {
                if (b->next.load(std::memory_order_relaxed) < b->targets.size())
                    spawn_worker(rt, b);
                m = co_await finish_attempt(std::move(start), target, *b->config, hostname);
            } else if (start.state() == connect_state::connected) {
                m = device_match{transport::tcp, target_text(target), std::nullopt, {}};
                if (hostname) m->info.emplace("hostname", *hostname);
            }
        } catch (const std::exception&) {
            continue;  // an attempt that failed unexpectedly is no match
        }
        if (m) {
            std::lock_guard lock(b->mutex);
            b->matches.push_back(std::move(*m));
        }
    }
}

// Starts one more worker unless the batch already has its limit (checked first, so
// that no worker is made only to be refused). Each worker runs on a strand of its
// own: an attempt's deadline and its socket never race, while the workers spread over
// every runtime thread; and it starts from a posted handler, never nested inside the
// worker that asked for it.
void spawn_worker(runtime& rt, const std::shared_ptr<batch_state>& b) {
    if (b->workers.running() >= b->worker_limit) return;
    b->workers.spawn(asio::make_strand(rt.executor()), batch_worker(rt, b));
}

}  // namespace

std::size_t attempt_budget(std::uint64_t requested) {
    constexpr std::uint64_t reserve = 64;  // descriptors left for everything else
    const auto free = descriptors_free(requested, reserve);
    if (!free) return static_cast<std::size_t>(std::clamp<std::uint64_t>(requested, 1, 1024));
    return static_cast<std::size_t>(
        std::clamp<std::uint64_t>(std::min(requested, *free), 1, 1 << 20));
}

asio::awaitable<std::vector<device_match>> run_probe_batch(
    runtime& rt, std::vector<probe_target> targets, std::shared_ptr<const run_config> config,
    std::optional<std::string> hostname, std::size_t concurrency, cancel_flag_ref flag) {
    if (targets.empty() || is_cancelled(flag)) co_return std::vector<device_match>{};
    auto b = std::make_shared<batch_state>(std::move(targets), std::move(config),
                                           std::move(hostname), concurrency);
    // One worker per runtime thread to begin with; more join while attempts wait.
    const std::size_t initial =
        std::min<std::size_t>(b->worker_limit, std::max<std::size_t>(rt.worker_count(), 1));
    for (std::size_t w = 0; w < initial; ++w) spawn_worker(rt, b);
    // Abandoning the run cancels the join, which stops the workers from taking further
    // targets; the attempts under way run to their ends on their own.
    co_await b->workers.async_join(asio::use_awaitable);
    std::lock_guard lock(b->mutex);
    co_return std::move(b->matches);
}

}  // namespace tessul::tcp
