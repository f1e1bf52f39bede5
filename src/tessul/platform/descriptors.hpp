// How many more descriptors (sockets, files) the process may open.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace tessul {

// The descriptors the process may still open while keeping `reserve` for everything
// else. When fewer than `wanted` are free, the soft limit is first raised towards the
// hard one to make room for them. Nothing when the limit cannot be read.
std::optional<std::uint64_t> descriptors_free(std::uint64_t wanted, std::uint64_t reserve);

// Counts, process-wide, the sockets held by this process's probes, for as long as one
// is held (a hold lives while its owner holds its socket). While some are held, running
// out of descriptors is a shortage that passes as they are closed; with none, no probe
// will give a descriptor back. The count is the process's, not a runtime's: every
// runtime's probes draw on the one descriptor table.
class descriptor_hold {
public:
    descriptor_hold() noexcept { held_.fetch_add(1, std::memory_order_relaxed); }
    ~descriptor_hold() { held_.fetch_sub(1, std::memory_order_relaxed); }
    descriptor_hold(const descriptor_hold&) = delete;
    descriptor_hold& operator=(const descriptor_hold&) = delete;

    // How many holds there are now.
    static std::size_t held() noexcept { return held_.load(std::memory_order_relaxed); }

private:
    static inline std::atomic<std::size_t> held_{0};
};

}  // namespace tessul
