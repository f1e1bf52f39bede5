// The module's one diagnostic event, sent through Python's logging.
#pragma once

#include "tessul/core/runtime_env.hpp"

namespace tessul::py {

// Logger name of the runtime's events. Python's dotted form of the target
// "tessul::runtime", so that a handler on the "tessul" logger sees them.
inline constexpr const char* runtime_logger = "tessul.runtime";

// Emits "TESSUL_WORKER_THREADS is set but could not be parsed; using default" at DEBUG
// with the fields `value` and `error` (and `target`) on the record. The module adds no
// handler: unless the application configures logging, the event is discarded. A
// failure inside logging is swallowed; it never fails the caller. Needs the
// interpreter attached.
void log_worker_count_diagnostic(const worker_count_diagnostic& d) noexcept;

}  // namespace tessul::py
