// Descriptor limits on Linux: the RLIMIT_NOFILE pair and the count in /proc/self/fd.
#include "tessul/platform/descriptors.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>

namespace tessul {
namespace {

std::uint64_t open_descriptors() {
    std::uint64_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

}  // namespace

std::optional<std::uint64_t> descriptors_free(std::uint64_t wanted, std::uint64_t reserve) {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return std::nullopt;
    const std::uint64_t open = open_descriptors();
    auto available = [&]() -> std::uint64_t {
        const auto soft = static_cast<std::uint64_t>(lim.rlim_cur);
        return soft > open + reserve ? soft - open - reserve : 0;
    };
    if (available() < wanted && lim.rlim_cur < lim.rlim_max) {
        rlimit raised = lim;
        // Saturating: a request near the largest count must not wrap to a small limit.
        const std::uint64_t others = open + reserve;
        const std::uint64_t need =
            wanted > RLIM_INFINITY - others ? RLIM_INFINITY : wanted + others;
        raised.rlim_cur =
            lim.rlim_max == RLIM_INFINITY ? need : std::min<std::uint64_t>(lim.rlim_max, need);
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    return available();
}

}  // namespace tessul
