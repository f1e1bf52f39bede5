// The owner of one file descriptor.
#pragma once

#include <unistd.h>

#include <utility>

namespace tessul {

// Move-only; closes what it holds when destroyed or reset. -1 is "nothing held".
// release() hands the descriptor over (to an Asio socket, say) without closing it.
class unique_fd {
public:
    unique_fd() noexcept = default;
    explicit unique_fd(int fd) noexcept : fd_(fd) {}
    unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
    unique_fd& operator=(unique_fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd() { reset(); }

    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }

    // Gives the descriptor up without closing it; -1 when nothing was held.
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

    // Closes what is held (its close error is of no use to anyone: the descriptor is
    // gone either way on Linux) and takes `fd` instead.
    void reset(int fd = -1) noexcept {
        const int old = std::exchange(fd_, fd);
        if (old >= 0 && old != fd) ::close(old);
    }

private:
    int fd_ = -1;
};

}  // namespace tessul
