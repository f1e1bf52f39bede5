// The wake-up of blocking waits on Linux: an eventfd.
#include "tessul/platform/wait_interrupt.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "tessul/platform/linux/wait_interrupt_native.hpp"

namespace tessul {

wait_interrupt::wait_interrupt() : native_(std::make_unique<native>()) {
    native_->fd.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!native_->fd) native_.reset();
}

wait_interrupt::~wait_interrupt() = default;

void wait_interrupt::raise() noexcept {
    raised_.store(true, std::memory_order_release);
    if (!native_) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(native_->fd.get(), &one, sizeof one);
}

bool wait_interrupt::raised() const noexcept { return raised_.load(std::memory_order_acquire); }

}  // namespace tessul
