// Process-wide set-once cells for Python objects (type objects, members).
#pragma once

#include <atomic>

namespace tessul::py {

// Returns the cell's value, making it with make() on first use. make() returns a new
// owned pointer or null with a Python error set. When two threads race, the loser's
// value is released with drop() and the winner's returned. The cell owns its value
// for the life of the process.
template <class T, class Make, class Drop>
T* set_once(std::atomic<T*>& cell, Make&& make, Drop&& drop) noexcept {
    if (T* v = cell.load(std::memory_order_acquire)) return v;
    T* made = make();
    if (made == nullptr) return nullptr;
    T* expected = nullptr;
    if (cell.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return made;
    drop(made);
    return expected;
}

}  // namespace tessul::py
