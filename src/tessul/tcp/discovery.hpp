// One TCP discovery run: preferred host, multicast stages, subnets, sweep, merge.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tessul/core/run.hpp"
#include "tessul/tcp/sweep.hpp"

namespace tessul::tcp {

// The snapshot a run owns, built at its start.
struct run_config {
    std::vector<std::string> subnets;
    std::optional<std::string> preferred_host;
    shared_bytes response_filter;
    std::chrono::nanoseconds connect_timeout{0};
    std::chrono::nanoseconds io_timeout{0};
    std::chrono::nanoseconds preferred_retry_delay{0};
    std::chrono::nanoseconds mdns_timeout{0};
    std::chrono::nanoseconds ssdp_timeout{0};
    std::optional<std::uint32_t> linger_seconds;
    shared_ports ports;
    shared_bytes probe_command;
    std::uint64_t max_concurrent = 500;
    cancel_flag_ref cancel;
    std::uint32_t preferred_retry = 0;
    bool use_arp_cache = true;
    bool use_mdns = false;
    bool use_ssdp = false;
    std::uint8_t subnet_prefix = 24;
};

// Hosts reported by a multicast query (IPv4, host byte order).
using host_query = std::function<asio::awaitable<std::vector<std::uint32_t>>(runtime&, std::chrono::nanoseconds)>;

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
