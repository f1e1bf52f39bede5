// The batch engine: many attempts at once, bounded, gathered in completion order.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessul/core/cancel.hpp"
#include "tessul/core/runtime.hpp"
#include "tessul/tcp/config.hpp"
#include "tessul/tcp/probe.hpp"

namespace tessul::tcp {

// A batch whose attempts all run at once.
inline constexpr std::size_t unlimited_attempts = std::numeric_limits<std::size_t>::max();

// Probes every target with at most `concurrency` attempts in flight (at least one;
// unlimited_attempts for no bound) and returns the matches in completion order, each
// labelled with `hostname` when given. Nothing is started when the flag is already
// set; once started, the batch runs to its end.
asio::awaitable<std::vector<device_match>> run_probe_batch(
    runtime& rt, std::vector<probe_target> targets, std::shared_ptr<const run_config> config,
    std::optional<std::string> hostname, std::size_t concurrency, cancel_flag_ref flag);

// How many attempts may run at once for a requested concurrency: at least 1, and no
// more than the process can open sockets for (raising the soft descriptor limit
// towards the hard one when more are needed).
std::size_t attempt_budget(std::uint64_t requested);

}  // namespace tessul::tcp
