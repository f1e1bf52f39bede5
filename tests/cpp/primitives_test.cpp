// The core's async building blocks on their own: the deadline, the task group, the
// one-shot handler holder, the bounded channel and the descriptor owner. Each case is
// bounded in count and time.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/bind_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tessul/core/one_shot.hpp"

namespace tessul {
namespace {

using namespace std::chrono_literals;

// Runs ctx on this thread until it has no work, or at most `limit`.
void run_bounded(asio::io_context& ctx, std::chrono::milliseconds limit = 5000ms) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!ctx.stopped() && std::chrono::steady_clock::now() < give_up) {
        if (ctx.run_for(10ms) == 0 && ctx.stopped()) break;
    }
    ASSERT_TRUE(ctx.stopped()) << "work left after " << limit.count() << " ms";
}

TEST(OneShotTest, CompletesOnceOnTheHandlersExecutorNeverInline) {
    asio::io_context ctx(1);
    one_shot<int> holder;
    std::vector<int> got;
    holder.set(asio::bind_executor(ctx, [&](int v) { got.push_back(v); }));
    EXPECT_TRUE(holder.waiting());
    one_shot<int> taken = holder.take();
    EXPECT_FALSE(holder.waiting());
    holder.complete(1);  // empty: nothing
    taken.complete(2);
    taken.complete(3);  // already completed: nothing
    EXPECT_TRUE(got.empty()) << "completion must be posted, not run inside complete()";
    run_bounded(ctx);
    EXPECT_EQ(got, (std::vector<int>{2}));
}

}  // namespace
}  // namespace tessul
