// Named operating-system threads with a chosen stack size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <system_error>

namespace tessul {

inline constexpr std::size_t runtime_thread_stack = 2 * 1024 * 1024;

// A joinable thread that runs fn; the thread names itself `name` (cut to the 15 bytes
// Linux keeps) before fn starts. Destroying a thread that was neither joined nor
// detached detaches it.
class os_thread {
public:
    os_thread() = default;
    os_thread(os_thread&& other) noexcept : handle_(other.handle_), running_(other.running_) {
        other.running_ = false;
    }
    os_thread& operator=(os_thread&&) = delete;
    ~os_thread();

    // Starts the thread; on failure returns the error and leaves this object empty.
    static std::error_code start(os_thread& out, std::function<void()> fn, std::string name,
                                 std::size_t stack_size);

    void join();
    void detach();
    [[nodiscard]] bool joinable() const noexcept { return running_; }

private:
    std::uintptr_t handle_ = 0;  // the system's thread handle, held opaquely
    bool running_ = false;
};

// The number of processors this process may run on; 0 when it cannot be told.
unsigned available_hardware_threads() noexcept;

}  // namespace tessul
