// The process's environment variables, as the operating system keeps them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessul {

// A variable's value, or nothing when it is unset; a value that is not valid UTF-8
// (on Windows, UTF-16 with a lone surrogate) counts as unset. On Windows this is the
// process's own environment block, which Python's os.environ writes through, and not
// the copy a C runtime took when it was loaded: the module's C runtime need not be the
// interpreter's.
std::optional<std::string> environment_variable(std::string_view name);

}  // namespace tessul
