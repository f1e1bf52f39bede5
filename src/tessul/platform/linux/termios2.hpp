// Line rates outside the B* table (termios2 / BOTHER). Kept apart because the kernel's
// termios2 headers clash with <termios.h>.
#pragma once

#include <cstdint>

namespace tessul::linux_detail {

// Sets the rate of output and input alike to any value the driver accepts; false on
// failure.
bool set_custom_rate(int fd, std::uint32_t rate) noexcept;

}  // namespace tessul::linux_detail
