// One TCP discovery run.
#include "tessul/tcp/discovery.hpp"

#include <asio/ip/address_v4.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <unordered_set>

#include "tessul/core/blocking.hpp"
#include "tessul/tcp/host.hpp"
#include "tessul/tcp/multicast.hpp"

namespace tessul::tcp {
namespace {

// Probes each reported host in turn and labels its matches with the stage's name.
asio::awaitable<std::vector<device_match>> probe_discovered_hosts(
    const std::vector<std::uint32_t>& hosts, const std::string& label,
    const std::shared_ptr<const run_config>& config, run_context ctx) {
    std::vector<device_match> out;
    for (std::uint32_t host : hosts) {
        host_name name{format_ipv4(host), asio::ip::address(asio::ip::address_v4(host))};
        auto found = co_await probe_host(*ctx.rt, std::move(name), config);
        for (auto& m : found) {
            m.info.insert_or_assign("source", label);
            if (ctx.sink) co_await ctx.sink->send(m);
            out.push_back(std::move(m));
        }
    }
    co_return out;
}

}  // namespace

asio::awaitable<std::vector<std::uint32_t>> default_mdns(runtime&,
                                                         std::chrono::nanoseconds window) {
    co_return co_await mdns_query_hosts(window);
}

asio::awaitable<std::vector<std::uint32_t>> default_ssdp(runtime&,
                                                         std::chrono::nanoseconds window) {
    co_return co_await ssdp_search_hosts(window);
}

asio::awaitable<run_outcome> run_tcp_discovery(std::shared_ptr<const run_config> config,
                                               run_context ctx, run_environment env) {
    const run_config& c = *config;
    run_outcome outcome;
    // An empty host text names no host: it would resolve to this machine.
    if (c.preferred_host && !c.preferred_host->text.empty()) {
        for (std::uint32_t attempt = 0;; ++attempt) {
            if (is_cancelled(c.cancel)) co_return outcome;
            auto found = co_await probe_host(*ctx.rt, *c.preferred_host, config);
            if (!found.empty()) {
                for (auto& m : found) {
                    if (ctx.sink) co_await ctx.sink->send(m);
                }
                outcome.matches = std::move(found);
                co_return outcome;
            }
            if (attempt >= c.preferred_retry) break;
            asio::steady_timer pause(co_await asio::this_coro::executor,
                                     clamp_wait(c.preferred_retry_delay));
            co_await pause.async_wait(asio::use_awaitable);
        }
    }

    std::vector<device_match> results;
    if (c.use_mdns && env.mdns) {
        auto hosts = co_await env.mdns(*ctx.rt, c.mdns_timeout);
        auto found = co_await probe_discovered_hosts(hosts, "mdns", config, ctx);
        for (auto& m : found) results.push_back(std::move(m));
    }
    if (c.use_ssdp && env.ssdp) {
        auto hosts = co_await env.ssdp(*ctx.rt, c.ssdp_timeout);
        auto found = co_await probe_discovered_hosts(hosts, "ssdp", config, ctx);
        for (auto& m : found) results.push_back(std::move(m));
    }

    // The configured subnets, or those detected for this run (subnet_prefix was checked
    // when the object was built).
    if (c.subnets.invalid) {
        outcome.error = *c.subnets.invalid;
        co_return outcome;
    }
    std::vector<subnet> subnets = c.subnets.parsed;
    if (c.subnets.empty()) subnets = local_networks(c.subnet_prefix, env.interfaces);
    auto swept =
        co_await sweep_subnets(config, std::move(subnets), ctx, env.neighbors, env.interfaces);

    std::unordered_set<std::string> seen;
    for (const auto& m : results) seen.insert(m.address);
    for (auto& m : swept) {
        if (seen.insert(m.address).second) results.push_back(std::move(m));
    }
    outcome.matches = std::move(results);
    co_return outcome;
}

}  // namespace tessul::tcp
