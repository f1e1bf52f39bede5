// Line rates outside the B* table (termios2 / BOTHER).
#include "tessul/platform/linux/termios2.hpp"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace tessul::linux_detail {

bool set_custom_rate(int fd, std::uint32_t rate) noexcept {
    struct termios2 tio;
    if (ioctl(fd, TCGETS2, &tio) != 0) return false;
    tio.c_cflag &= ~CBAUD;
    tio.c_cflag |= BOTHER;
    // No input rate of its own (CIBAUD 0): the line receives at the output rate, now
    // and after any later change of the output rate alone.
    tio.c_cflag &= ~(CBAUD << IBSHIFT);
    tio.c_ispeed = rate;
    tio.c_ospeed = rate;
    return ioctl(fd, TCSETS2, &tio) == 0;
}

}  // namespace tessul::linux_detail
