// A wake-up for blocking waits, raised from another thread.
#pragma once

#include <atomic>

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
    // Readable once raised (an eventfd); -1 if none could be made, and then waits
    // end only by themselves (raised() still tells).
    [[nodiscard]] int fd() const noexcept { return fd_; }

private:
    int fd_ = -1;
    std::atomic<bool> raised_{false};
};

}  // namespace tessul
