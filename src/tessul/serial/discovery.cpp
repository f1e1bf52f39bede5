// The serial discovery run.
#include "tessul/serial/discovery.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tessul/core/blocking.hpp"
#include "tessul/core/task_group.hpp"
#include "tessul/serial/probe.hpp"

namespace tessul::serial {

std::vector<port_list_entry> select_ports(const std::vector<port_list_entry>& entries,
                                          bool include_bluetooth, const std::string* port_filter) {
    std::vector<port_list_entry> out;
    for (const auto& e : entries) {
        if (!include_bluetooth && e.kind == port_kind::bluetooth) continue;
        if (port_filter && e.port_name.find(*port_filter) == std::string::npos) continue;
        out.push_back(e);
    }
    return out;
}

namespace {

asio::awaitable<run_outcome> list_only(const run_config& config, run_context ctx,
                                       const port_lister& list) {
    run_outcome outcome;
    auto ports = list();
    if (!ports) {
        outcome.error = tessul_error::serial(std::move(ports.error()));
        co_return outcome;
    }
    for (auto& entry : select_ports(*ports, config.include_bluetooth, config.port_filter.get())) {
        device_match m{transport::serial, std::move(entry.port_name), std::nullopt, {}};
        if (ctx.sink) co_await ctx.sink->send(m);
        outcome.matches.push_back(std::move(m));
    }
    co_return outcome;
}

// Hands a match to the sink (if any) and keeps it.
asio::awaitable<void> found(run_outcome& outcome, run_context ctx, device_match m) {
    if (ctx.sink) co_await ctx.sink->send(m);
    outcome.matches.push_back(std::move(m));
}

asio::awaitable<run_outcome> probing(std::shared_ptr<const run_config> config, run_context ctx,
                                     const port_lister& list) {
    const run_config& c = *config;
    run_outcome outcome;
    auto ex = co_await asio::this_coro::executor;

    // The preferred port first, alone, with its retries.
    if (c.preferred_port) {
        for (std::uint32_t attempt = 0;; ++attempt) {
            if (is_cancelled(c.cancel)) co_return outcome;
            auto probed = co_await probe_port_async(*c.preferred_port, config);
            if (probed.ok() && probed.value()) {
                co_await found(outcome, ctx, std::move(*probed.value()));
                co_return outcome;
            }
            if (attempt >= c.preferred_retry) break;
            asio::steady_timer pause(ex, clamp_wait(c.retry_delay));
            co_await pause.async_wait(asio::use_awaitable);
        }
    }

    // Then every selected port at once, collected in the order the probes finish.
    auto ports = list();
    if (!ports) {
        outcome.error = tessul_error::serial(std::move(ports.error()));
        co_return outcome;
    }
    const auto selected = select_ports(*ports, c.include_bluetooth, c.port_filter.get());
    // Outcomes in the order the probes finish; there is room for every one of them.
    using done_channel =
        asio::experimental::channel<void(std::error_code, std::optional<device_match>)>;
    auto done = std::make_shared<done_channel>(ex, std::max<std::size_t>(selected.size(), 1));
    task_group probes;  // dropped with probes running (on the way out), it cancels them
    std::size_t started = 0;
    for (const auto& entry : selected) {
        if (is_cancelled(c.cancel)) break;
        started +=
            probes.spawn_cancellable(ex, guarded_port_probe(*ctx.rt, entry.port_name, config),
                                     [done](std::exception_ptr, std::optional<device_match> m) {
                                         done->try_send(std::error_code{}, std::move(m));
                                     });
    }
    // Once the run stops early (the token, or the run itself cancelled because nobody
    // waits for it any more), every probe still running is stopped and the run waits
    // until each has let go of its port: a run that returns leaves no port open.
    bool stopping = false;
    auto stop_all = [&] {
        stopping = true;
        probes.cancel_all();
    };
    for (std::size_t left = started; left > 0;) {
        auto [ec, m] =
            co_await done->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) {  // the run was cancelled while waiting
            stop_all();
            co_await asio::this_coro::reset_cancellation_state();
            continue;
        }
        --left;
        if (stopping) continue;
        if (is_cancelled(c.cancel)) {  // this outcome is dropped, the rest stopped
            stop_all();
            continue;
        }
        if (m) co_await found(outcome, ctx, std::move(*m));
    }
    co_return outcome;
}

}  // namespace

asio::awaitable<run_outcome> run_serial_discovery(std::shared_ptr<const run_config> config,
                                                  run_context ctx, port_lister list) {
    if (!config->probe_command) co_return co_await list_only(*config, ctx, list);
    co_return co_await probing(std::move(config), ctx, list);
}

}  // namespace tessul::serial
