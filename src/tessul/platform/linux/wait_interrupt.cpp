// The wake-up of blocking waits on Linux: an eventfd.
#include "tessul/platform/wait_interrupt.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace tessul {

wait_interrupt::wait_interrupt() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

wait_interrupt::~wait_interrupt() {
    if (fd_ >= 0) ::close(fd_);
}

void wait_interrupt::raise() noexcept {
    raised_.store(true, std::memory_order_release);
    if (fd_ < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
}

bool wait_interrupt::raised() const noexcept { return raised_.load(std::memory_order_acquire); }

}  // namespace tessul
