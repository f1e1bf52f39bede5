// The subnet sweep: the priority batches, the ICMP narrowing and every remaining target
// of the subnets, chunk by chunk.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "tessul/core/error.hpp"
#include "tessul/core/result.hpp"
#include "tessul/core/run.hpp"
#include "tessul/platform/interfaces.hpp"
#include "tessul/tcp/candidates.hpp"
#include "tessul/tcp/config.hpp"

namespace tessul::tcp {

// Sweeps `subnets` (the configured ones, or those detected for this run) on the
// configured ports with at most sweep_concurrency(config) attempts in flight. Matches
// go to the sink batch by batch.
// With the ICMP pre-filter, the hosts alive are those that answered the echo request and
// those the neighbour table then shows on a directly attached network (hosts_on_link);
// loopback hosts, whose echo replies are not counted, and on-link hosts too many for
// the neighbour table (take_crowded_link) are not pinged but probed, every one.
asio::awaitable<std::vector<device_match>> sweep_subnets(
    std::shared_ptr<const run_config> config, std::vector<subnet> subnets, run_context ctx,
    neighbor_query neighbors = read_neighbor_table,
    interface_query interfaces = list_interface_addresses);

}  // namespace tessul::tcp
