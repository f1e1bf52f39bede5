// The batch engine: workers taking targets in order, a bound on attempts in flight,
// and the descriptor budget behind it.
#include "tessul/tcp/batch.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <mutex>

#include "tessul/core/one_shot.hpp"
#include "tessul/platform/descriptors.hpp"

namespace tessul::tcp {
namespace {

// One batch, shared by its workers. Workers take targets in order until none are left,
// so at most `workers` attempts are in flight; matches are kept in completion order.
struct batch_state {
    std::vector<probe_target> targets;
    std::shared_ptr<const run_config> config;
    std::optional<std::string> hostname;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};

    std::mutex mutex;  // guards the members below
    std::vector<device_match> matches;
    std::size_t workers_left = 0;
    std::size_t workers_started = 0;
    std::size_t worker_limit = 0;
    one_shot<> done;
};

void spawn_worker(runtime& rt, const std::shared_ptr<batch_state>& b);

// Takes targets in order until none are left. Attempts settled at once (a refusal, a
// loopback connect without a command) never suspend; before an attempt that has to
// wait, the worker brings in one more worker (up to the batch's limit) so that
// `limit` attempts can be in flight while a lone worker handles quick ones alone.
asio::awaitable<void> batch_worker(runtime& rt, std::shared_ptr<batch_state> b) {
    const std::string* hostname = b->hostname ? &*b->hostname : nullptr;
    while (!b->stop.load(std::memory_order_relaxed)) {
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
                if (b->next.load(std::memory_order_relaxed) < b->targets.size()) spawn_worker(rt, b);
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

// Starts one more worker unless the batch already has its limit.
void spawn_worker(runtime& rt, const std::shared_ptr<batch_state>& b) {
    {
        std::lock_guard lock(b->mutex);
        if (b->workers_started == b->worker_limit) return;
        ++b->workers_started;
        ++b->workers_left;
    }
    // Each worker on a strand of its own: an attempt's deadline and its socket never
    // race, while the workers spread over every runtime thread. Posted first: starting
    // the coroutine directly would run it inside the worker that asked for it, and a
    // chain of such starts nests one stack frame set per worker.
    asio::post(rt.executor(), [&rt, b] {
        asio::co_spawn(asio::make_strand(rt.executor()), batch_worker(rt, b), [b](std::exception_ptr) {
            std::lock_guard lock(b->mutex);
            if (--b->workers_left == 0) b->done.complete();
        });
    });
}

// Completes when every worker of the batch has finished. Cancelling the wait (the run
// was dropped) stops the workers from starting further attempts.
template <class Token>
auto async_join(std::shared_ptr<batch_state> b, Token&& token) {
    return asio::async_initiate<Token, void()>(
        [b](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
                slot.assign([weak = std::weak_ptr<batch_state>(b)](asio::cancellation_type) {
                    if (auto s = weak.lock()) {
                        s->stop = true;
                        std::lock_guard lock(s->mutex);
                        s->done.complete();
                    }
                });
            }
            std::lock_guard lock(b->mutex);
            b->done.set(std::move(handler));
            if (b->workers_left == 0) b->done.complete();
        },
        token);
}

}  // namespace

std::size_t attempt_budget(std::uint64_t requested) {
    constexpr std::uint64_t reserve = 64;  // descriptors left for everything else
    const auto free = descriptors_free(requested, reserve);
    if (!free) return static_cast<std::size_t>(std::clamp<std::uint64_t>(requested, 1, 1024));
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(std::min(requested, *free), 1, 1 << 20));
}

asio::awaitable<std::vector<device_match>> run_probe_batch(
    runtime& rt, std::vector<probe_target> targets, std::shared_ptr<const run_config> config,
    std::optional<std::string> hostname, std::size_t concurrency, cancel_flag_ref flag) {
    if (targets.empty() || is_cancelled(flag)) co_return std::vector<device_match>{};
    auto b = std::make_shared<batch_state>();
    b->targets = std::move(targets);
    b->config = std::move(config);
    b->hostname = std::move(hostname);
    b->worker_limit = std::min(concurrency, b->targets.size());
    // One worker per runtime thread to begin with; more join while attempts wait.
    const std::size_t initial = std::min<std::size_t>(b->worker_limit, std::max<std::size_t>(rt.worker_count(), 1));
    for (std::size_t w = 0; w < initial; ++w) spawn_worker(rt, b);
    co_await async_join(b, asio::use_awaitable);
    std::lock_guard lock(b->mutex);
    co_return std::move(b->matches);
}

}  // namespace tessul::tcp
