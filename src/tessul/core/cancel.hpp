// The shared cancellation flag behind CancellationToken.
#pragma once

#include <atomic>
#include <memory>

namespace tessul {

// One atomic boolean, shared by a Python token, every discovery object built with it
// and every run of those objects. Only the token writes it; runs poll it with
// acquire loads at their own checkpoints. There is no notification.
class cancel_flag {
public:
    void set() noexcept { set_.store(true, std::memory_order_release); }
    void clear() noexcept { set_.store(false, std::memory_order_release); }
    [[nodiscard]] bool is_set() const noexcept { return set_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> set_{false};
};

using cancel_flag_ref = std::shared_ptr<cancel_flag>;

// True when a flag is present and set; a run without a token is never cancelled.
inline bool is_cancelled(const cancel_flag_ref& flag) noexcept { return flag && flag->is_set(); }

}  // namespace tessul
