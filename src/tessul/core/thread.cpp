// Named operating-system threads with a chosen stack size.
#include "tessul/core/thread.hpp"

#include <pthread.h>
#include <sched.h>

#include <memory>
#include <thread>

namespace tessul {
namespace {

// The header keeps the handle as an integer, so that no system type shows in it.
static_assert(sizeof(pthread_t) <= sizeof(std::uintptr_t));
std::uintptr_t to_handle(pthread_t t) noexcept { return static_cast<std::uintptr_t>(t); }
pthread_t from_handle(std::uintptr_t h) noexcept { return static_cast<pthread_t>(h); }

struct thread_start {
    std::function<void()> fn;
    std::string name;
};

void* thread_main(void* arg) {
    std::unique_ptr<thread_start> start(static_cast<thread_start*>(arg));
    // Named without allocating: a thread started as the address space runs out must
    // not fail before it can see that it has to stop.
    char name[16] = {};
    start->name.copy(name, sizeof name - 1);
    pthread_setname_np(pthread_self(), name);
    start->fn();
    return nullptr;
}

}  // namespace

os_thread::~os_thread() {
    if (running_) detach();
}

std::error_code os_thread::start(os_thread& out, std::function<void()> fn, std::string name,
                                 std::size_t stack_size) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return {rc, std::generic_category()};
    struct attr_destroy {
        void operator()(pthread_attr_t* a) const noexcept { pthread_attr_destroy(a); }
    };
    std::unique_ptr<pthread_attr_t, attr_destroy> attr_guard(&attr);
    if (int rc = pthread_attr_setstacksize(&attr, stack_size); rc != 0) {
        return {rc, std::generic_category()};
    }
    const std::string short_name = name.substr(0, 15);  // Linux keeps 15 bytes
    auto start = std::make_unique<thread_start>(thread_start{std::move(fn), std::move(name)});
    pthread_t handle;
    if (int rc = pthread_create(&handle, &attr, &thread_main, start.get()); rc != 0) {
        return {rc, std::generic_category()};
    }
    start.release();  // owned by the new thread now
    // Named here too, so that the name is in place when start() returns.
    pthread_setname_np(handle, short_name.c_str());
    if (out.running_) out.detach();
    out.handle_ = to_handle(handle);
    out.running_ = true;
    return {};
}

void os_thread::join() {
    if (!running_) return;
    pthread_join(from_handle(handle_), nullptr);
    running_ = false;
}

void os_thread::detach() {
    if (!running_) return;
    pthread_detach(from_handle(handle_));
    running_ = false;
}

unsigned available_hardware_threads() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    return std::thread::hardware_concurrency();
}

}  // namespace tessul
