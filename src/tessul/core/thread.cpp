// Named operating-system threads with a chosen stack size.
#include "tessul/core/thread.hpp"

#include <cerrno>
#include <iterator>
#include <memory>
#include <thread>

#if defined(_WIN32)
#include <process.h>
#include <windows.h>
#else
#include <pthread.h>
#include <sched.h>
#endif

namespace tessul {

os_thread::~os_thread() {
    if (running_) detach();
}

namespace {

struct thread_start {
    std::function<void()> fn;
    std::string name;
};

}  // namespace

#if defined(_WIN32)

namespace {

// SetThreadDescription, looked up at run time: Windows has it since 10 version 1607.
using set_description_fn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
set_description_fn set_description() noexcept {
    static const auto fn = reinterpret_cast<set_description_fn>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    return fn;
}

unsigned __stdcall thread_main(void* arg) {
    std::unique_ptr<thread_start> start(static_cast<thread_start*>(arg));
    // The name is for debuggers only; a system without thread descriptions runs on.
    wchar_t name[64] = {};
    for (std::size_t i = 0; i < start->name.size() && i + 1 < std::size(name); ++i) {
        name[i] = static_cast<unsigned char>(start->name[i]);
    }
    if (auto fn = set_description()) fn(GetCurrentThread(), name);
    start->fn();
    return 0;
}

}  // namespace

std::error_code os_thread::start(os_thread& out, std::function<void()> fn, std::string name,
                                 std::size_t stack_size) {
    auto start = std::make_unique<thread_start>(thread_start{std::move(fn), std::move(name)});
    // The size reserves the stack's address range; pages are committed as it grows.
    const std::uintptr_t handle =
        _beginthreadex(nullptr, static_cast<unsigned>(stack_size), &thread_main, start.get(),
                       STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (handle == 0) return {errno, std::generic_category()};
    start.release();  // owned by the new thread now
    if (out.running_) out.detach();
    out.handle_ = handle;
    out.running_ = true;
    return {};
}

void os_thread::join() {
    if (!running_) return;
    const auto h = reinterpret_cast<HANDLE>(handle_);
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
    running_ = false;
}

void os_thread::detach() {
    if (!running_) return;
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
    running_ = false;
}

unsigned available_hardware_threads() noexcept {
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
        unsigned n = 0;
        for (; process != 0; process &= process - 1) ++n;
        return n;
    }
    return std::thread::hardware_concurrency();
}

#else

namespace {

// The header keeps the handle as an integer, so that no system type shows in it.
static_assert(sizeof(pthread_t) <= sizeof(std::uintptr_t));
std::uintptr_t to_handle(pthread_t t) noexcept { return static_cast<std::uintptr_t>(t); }
pthread_t from_handle(std::uintptr_t h) noexcept { return static_cast<pthread_t>(h); }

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

#endif

}  // namespace tessul
