// The wake-up of blocking waits on Windows: a manual-reset event.
#include "tessul/platform/wait_interrupt.hpp"

#include <windows.h>

#include "tessul/platform/windows/wait_interrupt_native.hpp"

namespace tessul {

wait_interrupt::wait_interrupt() : native_(std::make_unique<native>()) {
    native_->event.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!native_->event) native_.reset();
}

wait_interrupt::~wait_interrupt() = default;

void wait_interrupt::raise() noexcept {
    raised_.store(true, std::memory_order_release);
    if (native_) ::SetEvent(native_->event.get());
}

bool wait_interrupt::raised() const noexcept { return raised_.load(std::memory_order_acquire); }

}  // namespace tessul
