#include "tessul/core/runtime.hpp"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "tessul/core/blocking_pool.hpp"
#include "tessul/core/runtime_env.hpp"

namespace tessul {
namespace {

env_lookup fake_env(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

TEST(RuntimeEnvTest, WorkerCountRules) {
    struct row {
        std::optional<std::string> value;
        unsigned hardware;
        std::uint64_t workers;
        std::optional<std::string> error;
    };
    const row rows[] = {
        {std::nullopt, 16, 2, {}},
        {std::nullopt, 1, 1, {}},
        {std::nullopt, 0, 2, {}},
        {"+4", 16, 4, {}},
        {"1000", 2, 1000, {}},
        {"0", 16, 0, {}},
        {" 4", 16, 2, "invalid digit found in string"},
        {"4x", 1, 1, "invalid digit found in string"},
        {"-1", 16, 2, "invalid digit found in string"},
        {"", 16, 2, "cannot parse integer from empty string"},
        {"18446744073709551616", 16, 2, "number too large to fit in target type"},
    };
    for (const auto& r : rows) {
        std::map<std::string, std::string> vars;
        if (r.value) vars["TESSUL_WORKER_THREADS"] = *r.value;
        auto s = read_runtime_settings(fake_env(vars), r.hardware);
        EXPECT_EQ(s.worker_threads, r.workers) << r.value.value_or("<unset>");
        ASSERT_EQ(s.diagnostic.has_value(), r.error.has_value()) << r.value.value_or("<unset>");
        if (r.error) {
            EXPECT_EQ(s.diagnostic->error, *r.error);
            EXPECT_EQ(s.diagnostic->value, *r.value);
        }
        EXPECT_EQ(s.thread_name, "tessul-worker");
    }
    EXPECT_EQ(read_runtime_settings(fake_env({{"TESSUL_THREAD_NAME", ""}}), 4).thread_name, "");
}

TEST(RuntimeEnvTest, Utf8Validation) {
    EXPECT_TRUE(is_valid_utf8("tessul-\xc3\xa9"));
    EXPECT_FALSE(is_valid_utf8("\xff"));
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // a surrogate
    EXPECT_FALSE(is_valid_utf8("\xc0\x80"));      // overlong
}

TEST(RuntimeTest, ZeroWorkersIsRefused) {
    auto r = runtime::build(0, "x");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().zero_workers);
    EXPECT_EQ(r.error().text, "Worker threads cannot be set to 0");
}

TEST(RuntimeTest, WorkersRunPostedWorkOnNamedThreads) {
    auto r = runtime::build(3, "tessul-test-rt");
    ASSERT_TRUE(r.ok());
    auto& rt = *r.value();
    EXPECT_EQ(rt.worker_count(), 3u);
    std::promise<std::string> name;
    asio::post(rt.executor(), [&] {
        char buf[16] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        pthread_attr_t attr;
        std::size_t stack = 0;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        name.set_value(std::string(buf) + ":" + std::to_string(stack));
    });
    EXPECT_EQ(name.get_future().get(), "tessul-test-rt:2097152");
}

// Work is spread over every worker thread, and what is handed to one executor stays on
// one thread: an attempt's socket and timer completions are handled where it started.
TEST(RuntimeTest, ExecutorsAreLanesSpreadOverTheWorkers) {
    auto r = runtime::build(3, "tessul-lanes");
    ASSERT_TRUE(r.ok());
    auto& rt = *r.value();
    constexpr int executors = 9, posts_each = 20;
    std::mutex mutex;
    std::map<int, std::set<std::thread::id>> threads_of;  // by executor
    std::promise<void> all_ran;
    std::atomic<int> left{executors * posts_each};
    for (int e = 0; e < executors; ++e) {
        auto ex = rt.executor();
        for (int i = 0; i < posts_each; ++i) {
            asio::post(ex, [&, e] {
                {
                    std::lock_guard lock(mutex);
                    threads_of[e].insert(std::this_thread::get_id());
                }
                if (left.fetch_sub(1) == 1) all_ran.set_value();
            });
        }
    }
    ASSERT_EQ(all_ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    std::set<std::thread::id> used;
    for (const auto& [e, ids] : threads_of) {
        EXPECT_EQ(ids.size(), 1u) << "executor " << e << " ran on several threads";
        used.insert(ids.begin(), ids.end());
    }
    EXPECT_EQ(used.size(), 3u);  // taken in turn, nine executors reach all three lanes
}

// A forked child holds the parent's runtime without its threads: it must build its
// own rather than post work that nothing runs (a process pool forking its workers).
TEST(RuntimeTest, ForkedChildBuildsItsOwnSharedRuntime) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer ends a child that starts threads after a threaded fork";
#endif
    runtime* parent = ensure_shared_runtime(fake_env({})).rt;
    ASSERT_NE(parent, nullptr);
    // Every worker is in its loop before the fork, as in a program that forks some time
    // after the import: a fork while a thread is still starting may find a lock of the
    // thread library (or a sanitizer's) held that the child then never gets back.
    for (std::size_t i = 0; i < parent->worker_count(); ++i) {
        std::promise<void> running;
        asio::post(parent->executor(), [&] { running.set_value(); });
        ASSERT_EQ(running.get_future().wait_for(std::chrono::seconds(10)),
                  std::future_status::ready);
    }
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int code = 0;
        if (shared_runtime_if_built() != nullptr) code = 2;
        runtime* mine = ensure_shared_runtime(fake_env({})).rt;
        if (mine == nullptr || mine == parent) code = 3;
        if (code == 0) {
            std::promise<void> ran;
            asio::post(mine->executor(), [&] { ran.set_value(); });
            if (ran.get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
                code = 4;
            }
        }
        _exit(code);
    }
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 300 && done == 0; ++i) {  // at most 30 s
        done = waitpid(pid, &status, WNOHANG);
        if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "the forked child did not finish";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(shared_runtime_if_built(), parent);  // the parent keeps its own
}

TEST(BlockingPoolTest, GrowsOnDemandAndRetiresIdleThreads) {
    blocking_pool pool({.max_threads = 4,
                        .idle_timeout = std::chrono::milliseconds(50),
                        .thread_name = "pool-test",
                        .stack_size = 2 * 1024 * 1024});
    std::atomic<int> inside{0}, peak{0}, done{0};
    std::promise<void> release;
    auto gate = release.get_future().share();
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(pool.submit([&, gate] {
            int now = ++inside;
            int p = peak.load();
            while (now > p && !peak.compare_exchange_weak(p, now)) {
            }
            gate.wait();
            --inside;
            ++done;
        }));
    }
    for (int i = 0; i < 200 && peak.load() < 4; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(peak.load(), 4);  // capped
    release.set_value();
    for (int i = 0; i < 400 && (done.load() < 8 || pool.thread_count() > 0); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(done.load(), 8);
    EXPECT_EQ(pool.thread_count(), 0u);  // all retired after the idle time
}

}  // namespace
}  // namespace tessul
