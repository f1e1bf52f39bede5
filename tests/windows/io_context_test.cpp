// Asio's completion-port context on Windows: a context that used timers has a thread of
// its own that waits for them, and that thread must end with the context. One that
// outlives it goes on reading the freed context, sets a flag in it whenever a handle of
// the same number is signalled, and posts to whatever completion port reuses the number.
// That happens when Asio's thread type differs between the files of the program, one
// file starting the thread and another joining it. Asio's headers come first here,
// before any header that brings <pthread.h>.
#include <asio/detail/thread.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <system_error>
#include <type_traits>

#include "process_threads.hpp"

// Left to itself, Asio picks its thread type by whether <pthread.h> came before its own
// headers: Windows' type here, that of POSIX threads in the files that include
// libstdc++'s <memory> or <chrono> first. The build fixes the type for every file.
#if !defined(ASIO_HAS_PTHREADS)
#error "Asio's thread type is left to the include order: the build must fix it"
#endif
static_assert(std::is_same_v<asio::detail::thread, asio::detail::posix_thread>);

namespace tessul {
namespace {

using namespace std::chrono_literals;

// One context, one timer that fires, the context gone.
bool run_one_timer() {
    asio::io_context io;
    asio::steady_timer timer(io, 1ms);
    bool fired = false;
    timer.async_wait([&](std::error_code ec) { fired = !ec; });
    io.run_for(5s);
    return fired;
}

TEST(WindowsIoContextTest, TimerThreadEndsWithItsContext) {
    constexpr int contexts = 8;
    const auto left = test::threads_left_over(run_one_timer, contexts);
    ASSERT_TRUE(left.has_value()) << "a timer did not fire, or the threads could not be counted";
    EXPECT_EQ(*left, 0) << *left << " of " << contexts << " timer threads outlived their contexts";
}

}  // namespace
}  // namespace tessul
