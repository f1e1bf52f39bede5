// The owner of one operating-system handle: a descriptor, a socket, whatever the system
// calls it. Each kind says in its traits what "nothing held" is and how it is closed.
#pragma once

#include <utility>

namespace tessul {

// Traits: `value_type`; `none`, the value that holds nothing; `held(h)`, whether h
// is a handle; `close(h)`, which must not throw.
//
// Move-only; closes what it holds when destroyed or reset. release() hands the handle
// over (to an Asio socket, say) without closing it.
template <class Traits>
class unique_handle {
public:
    using value_type = typename Traits::value_type;

    unique_handle() noexcept = default;
    explicit unique_handle(value_type h) noexcept : h_(h) {}
    unique_handle(unique_handle&& other) noexcept : h_(other.release()) {}
    unique_handle& operator=(unique_handle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    unique_handle(const unique_handle&) = delete;
    unique_handle& operator=(const unique_handle&) = delete;
    ~unique_handle() { reset(); }

    [[nodiscard]] value_type get() const noexcept { return h_; }
    [[nodiscard]] bool valid() const noexcept { return Traits::held(h_); }
    explicit operator bool() const noexcept { return valid(); }

    // Gives the handle up without closing it; `none` when nothing was held.
    [[nodiscard]] value_type release() noexcept { return std::exchange(h_, Traits::none); }

    // Closes what is held (its close error is of no use to anyone: the handle is gone
    // either way) and takes `h` instead.
    void reset(value_type h = Traits::none) noexcept {
        const value_type old = std::exchange(h_, h);
        if (Traits::held(old) && old != h) Traits::close(old);
    }

private:
    value_type h_ = Traits::none;
};

}  // namespace tessul
