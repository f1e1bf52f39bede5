// Placeholder until the Windows layer's tests arrive.
#include <gtest/gtest.h>

#include "tessul/core/thread.hpp"

namespace tessul {
TEST(WindowsThreadTest, NamedThreadRunsAndJoins) {
    os_thread t;
    bool ran = false;
    ASSERT_FALSE(os_thread::start(t, [&] { ran = true; }, "tessul-test", runtime_thread_stack));
    t.join();
    EXPECT_TRUE(ran);
    EXPECT_GT(available_hardware_threads(), 0u);
}
}  // namespace tessul
