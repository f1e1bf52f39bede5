// The batch engine: many TCP attempts at once under a bound, batch after batch, their
// matches gathered in completion order.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessul/core/cancel.hpp"
#include "tessul/core/device_match.hpp"
#include "tessul/core/runtime.hpp"
#include "tessul/tcp/attempt.hpp"
#include "tessul/tcp/config.hpp"
#include "tessul/tcp/link_evidence.hpp"

namespace tessul::tcp {

// A batch whose attempts all run at once.
inline constexpr std::size_t unlimited_attempts = std::numeric_limits<std::size_t>::max();

// Probes every target with at most `concurrency` attempts in flight (at least one;
// unlimited_attempts for no bound) and returns the matches in completion order, each
// labelled with `hostname` when given. Nothing is started when the flag is already
// set; once started, the batch runs to its end.
asio::awaitable<std::vector<device_match>> run_probe_batch(
    runtime& rt, std::vector<probe_target> targets, std::shared_ptr<const run_config> config,
    std::optional<std::string> hostname, std::size_t concurrency, cancel_flag_ref flag,
    std::shared_ptr<link_evidence> evidence = nullptr, bool known_open = false);

// Targets of consecutive batches, taken one at a time: false once none is left;
// otherwise the target and the number of its batch (0, 1, 2, ... in order, each batch
// at least one target).
using batch_source = std::function<bool(probe_target&, std::size_t&)>;
// Takes one batch's matches, on the stream's calling coroutine.
using batch_receiver = std::function<asio::awaitable<void>(std::vector<device_match>)>;

// Probes the batches `source` yields as one stream with at most `concurrency` attempts
// in flight (at least one): the next batch's attempts start while the last ones of the
// batch before are still out, so that no batch boundary leaves the bound unused. Each
// batch's matches, in completion order, go to `receive` whole once all its attempts
// have ended, batch after batch in order. The flag is read as each batch after the
// first begins, and for each target of a batch begun while the one before still runs:
// once it is set, no further attempt of a later batch starts, and the batch that was
// running runs to its end. Targets are taken only as attempts can start, so the
// source is never read far ahead of the attempts. A receiver that keeps the stream
// waiting holds the workers back: they take no target two batches past the last one it
// has taken. The first `priority_batches` batches, whose size their maker bounds (the
// priority batches of a sweep), do not count: a batch after them starts while they
// still run.
//
// With `evidence`, the stream tries again what link_evidence says to (a target's tries
// run one after another in its worker, within its batch), and, once every batch has
// been received, the targets kept for the closing round form one more batch. Targets
// of the first `priority_batches` batches are never kept for it: their matches come first
// and carry their batch's label, so a target there that would be kept is tried once
// more at once instead (unless it waited as a pilot). `known_open`: every target's
// SYN-ACK came.
asio::awaitable<void> run_probe_stream(runtime& rt, batch_source source,
                                       std::shared_ptr<const run_config> config,
                                       std::optional<std::string> hostname, std::size_t concurrency,
                                       cancel_flag_ref flag, const batch_receiver& receive,
                                       std::size_t priority_batches = 0,
                                       std::shared_ptr<link_evidence> evidence = nullptr,
                                       bool known_open = false);

// How many attempts may run at once for a requested concurrency: at least 1, and no
// more than the process can open sockets for (raising the soft descriptor limit
// towards the hard one when more are needed). The sockets that this process's other
// attempts hold count as ones it can open: they come back as those attempts end, and
// an attempt that finds none free waits for them (start_attempt_when_possible), so a
// sweep started while another runs is sized as if the two had started together.
std::size_t attempt_budget(std::uint64_t requested);

}  // namespace tessul::tcp
