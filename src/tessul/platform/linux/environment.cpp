// Environment variables on Linux: the C library's environment, which os.environ sets.
#include "tessul/platform/environment.hpp"

#include <cstdlib>

#include "tessul/core/runtime_env.hpp"

namespace tessul {

std::optional<std::string> environment_variable(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

}  // namespace tessul
