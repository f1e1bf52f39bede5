// Asking one serial port whether a device answers the probe command.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <optional>
#include <string>

#include "tessul/core/device_match.hpp"
#include "tessul/core/result.hpp"
#include "tessul/core/runtime.hpp"
#include "tessul/platform/serial_port.hpp"
#include "tessul/serial/config.hpp"

namespace tessul::serial {

inline constexpr std::size_t read_chunk = 64;
inline constexpr auto burst_gap = std::chrono::milliseconds(50);
inline constexpr auto guard_margin = std::chrono::seconds(1);
// Most bytes kept of one answer. An identification string, a status line or a
// Modbus frame is at most a few hundred bytes and a help screen a few KiB; 64 KiB
// leaves room for far more while a sweep over hundreds of flooding ports still holds
// only a few MiB. Reading ends when an answer reaches it (and the answer is tested).
inline constexpr std::size_t max_answer = 64 * 1024;

// A match, nothing (no answer), or a failure (settings rejected, port not opened).
using probe_outcome = result<std::optional<device_match>, std::string>;

// Empty fails; no filter passes anything else; a filter must occur as one contiguous
// run somewhere in the answer (an empty filter occurs everywhere).
bool answer_passes(const byte_string& answer, const byte_string* filter) noexcept;

// True when the answer read so far ends with the terminator (an empty terminator ends
// every answer): reading stops there.
bool answer_ends_with(const byte_string& answer, const byte_string& terminator) noexcept;

// The match for an answer at `rate` on the port the settings open, with info entries
// for the rate and for every line setting that differs from its default.
device_match make_match(const port_settings& settings, std::uint32_t rate, byte_string answer);

// What a blocking probe shares with the task that waits for it.
//
// Threads: the probe's thread writes rate_deadline; any thread raises stop.
struct probe_control {
    // Raised: the probe stops waiting at once, closes its port and ends with no match.
    wait_interrupt stop;
    // Steady-clock time (in its own ticks) by which the rate being probed must have
    // ended: set by the waiting task for the first rate, and by the probe when each
    // later rate starts, to then plus the run's timeout plus one second.
    std::atomic<std::chrono::steady_clock::rep> rate_deadline{0};
};

// Probes with blocking I/O (runs on a blocking worker): per rate, the first burst of
// the answer, where a burst ends 50 ms after its last byte. A device that never pauses
// is cut off once a rate's reading has lasted the run's timeout plus one burst gap, or
// once its answer has reached max_answer.
probe_outcome probe_port_blocking(const std::string& port_name, const run_config& config,
                                  probe_control* control = nullptr);

// Probes with non-blocking I/O inside the calling coroutine: per rate, everything
// that arrives before one deadline of the run's timeout (or up to the terminator).
asio::awaitable<probe_outcome> probe_port_async(std::string port_name,
                                                std::shared_ptr<const run_config> config);

// The sweep's per-port task: the blocking probe on the runtime's blocking pool, under
// a guard of the run's timeout plus one second for each rate (for the first rate the
// time runs from the start of the task, so a wait for a free thread and the opening
// count too). A probe that overruns its guard, and one whose task is cancelled (the
// sweep was stopped or the run dropped), is stopped: the task completes only once the
// probe has let go of its port, with no answer. A probe that fails counts as no answer.
asio::awaitable<std::optional<device_match>> guarded_port_probe(
    runtime& rt, std::string port_name, std::shared_ptr<const run_config> config);

}  // namespace tessul::serial
