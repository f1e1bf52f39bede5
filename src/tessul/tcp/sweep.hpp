// Probing many targets at once: batches, the subnet sweep and the host probe.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessul/core/cancel.hpp"
#include "tessul/core/error.hpp"
#include "tessul/core/result.hpp"
#include "tessul/core/run.hpp"
#include "tessul/tcp/candidates.hpp"
#include "tessul/tcp/probe.hpp"

namespace tessul::tcp {

using shared_ports = std::shared_ptr<const std::vector<std::uint16_t>>;

// Probes every target with at most `concurrency` attempts in flight (0 means no
// limit) and returns the matches in completion order. Nothing is started when the
// flag is already set; once started, the batch runs to its end.
asio::awaitable<std::vector<device_match>> run_probe_batch(
    runtime& rt, std::vector<probe_target> targets, std::shared_ptr<const probe_settings> settings,
    std::optional<std::string> hostname, std::size_t concurrency, cancel_flag_ref flag);

struct sweep_inputs {
    std::vector<std::string> subnets;
    shared_ports ports;
    std::shared_ptr<const probe_settings> settings;
    std::uint64_t max_concurrent = 500;
    bool use_arp_cache = true;
    cancel_flag_ref cancel;
};

// The subnet sweep: priority batches, ICMP narrowing, then every remaining target in
// chunks. Fails only on a subnet string that is not CIDR. Matches go to the sink
// batch by batch.
// With the ICMP pre-filter, the hosts alive are those that answered the echo request and
// those the neighbour table then shows on a directly attached network (hosts_on_link);
// on-link hosts too many for the neighbour table are not pinged but probed, every one
// (take_crowded_link).
asio::awaitable<result<std::vector<device_match>, tessul_error>> sweep_subnets(
    sweep_inputs in, run_context ctx, neighbor_query neighbors = read_neighbor_table,
    interface_query interfaces = list_interface_addresses);

// Resolves host (the text plus ":" plus the first port) and probes every address on
// every port at once. Never fails; an unresolvable name gives no match.
asio::awaitable<std::vector<device_match>> probe_host(runtime& rt, std::string host,
                                                      shared_ports ports,
                                                      std::shared_ptr<const probe_settings> settings);

// How many attempts may run at once for a requested concurrency: at least 1, and no
// more than the process can open sockets for (raising the soft descriptor limit
// towards the hard one when more are needed).
std::size_t attempt_budget(std::uint64_t requested);

}  // namespace tessul::tcp
