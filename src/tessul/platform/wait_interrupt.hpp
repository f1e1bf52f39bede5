// A wake-up for blocking waits, raised from another thread.
#pragma once

#include <atomic>
#include <memory>

namespace tessul {

// Cuts short blocking waits (a port's reads and writes, a hot-plug watcher's wait)
// from another thread. Once raised it stays raised: every later wait watching it ends
// at once.
//
// Threads: raise() and raised() may be called from any thread.
class wait_interrupt {
public:
    wait_interrupt();
    wait_interrupt(const wait_interrupt&) = delete;
    wait_interrupt& operator=(const wait_interrupt&) = delete;
    ~wait_interrupt();

    void raise() noexcept;
    [[nodiscard]] bool raised() const noexcept;

    // The operating system's object that a wait watches besides what it waits for:
    // defined, and read, by the platform's own code only. Null when none could be
    // made; waits then end only by themselves (raised() still tells).
    struct native;
    [[nodiscard]] const native* native_object() const noexcept { return native_.get(); }

private:
    std::unique_ptr<native> native_;
    std::atomic<bool> raised_{false};
};

}  // namespace tessul
