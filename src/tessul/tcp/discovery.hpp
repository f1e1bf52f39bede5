// One TCP discovery run: preferred host, multicast stages, subnets, sweep, merge.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tessul/core/run.hpp"
#include "tessul/tcp/config.hpp"
#include "tessul/tcp/sweep.hpp"

namespace tessul::tcp {

// Hosts reported by a multicast query (IPv4, host byte order).
using host_query =
    std::function<asio::awaitable<std::vector<std::uint32_t>>(runtime&, std::chrono::nanoseconds)>;

// The real multicast queries.
asio::awaitable<std::vector<std::uint32_t>> default_mdns(runtime&, std::chrono::nanoseconds window);
asio::awaitable<std::vector<std::uint32_t>> default_ssdp(runtime&, std::chrono::nanoseconds window);

// The parts of a run that touch the host's own network state; tests replace them.
struct run_environment {
    host_query mdns = default_mdns;
    host_query ssdp = default_ssdp;
    neighbor_query neighbors = read_neighbor_table;
    interface_query interfaces = list_interface_addresses;
};

asio::awaitable<run_outcome> run_tcp_discovery(std::shared_ptr<const run_config> config,
                                               run_context ctx, run_environment env = {});

}  // namespace tessul::tcp
