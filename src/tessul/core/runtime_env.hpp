// Reading the runtime's two environment variables.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessul {

inline constexpr std::string_view worker_threads_var = "TESSUL_WORKER_THREADS";
inline constexpr std::string_view thread_name_var = "TESSUL_THREAD_NAME";
inline constexpr std::string_view default_thread_name = "tessul-worker";

// Raised (as a value) when TESSUL_WORKER_THREADS is set but does not read as a count.
struct worker_count_diagnostic {
    std::string value;  // the variable's text
    std::string error;  // why it did not parse
};

struct runtime_settings {
    std::uint64_t worker_threads = 0;  // 0 means the build must be refused
    std::string thread_name;
    std::optional<worker_count_diagnostic> diagnostic;
};

// Returns a variable's value, or nothing when it is unset.
using env_lookup = std::function<std::optional<std::string>(std::string_view)>;

// Applies the parsing rules: an optional "+" and decimal digits fitting 64 bits;
// anything else falls back to min(hardware_threads, 2) (2 when hardware_threads is 0)
// and records a diagnostic. A parsed 0 is passed through for the caller to refuse.
runtime_settings read_runtime_settings(const env_lookup& env, unsigned hardware_threads);

bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace tessul
