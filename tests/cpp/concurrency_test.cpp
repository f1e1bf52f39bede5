// The core's concurrent paths driven from several threads at once: the shared runtime's
// first use, the blocking pool, blocking waits, run handles, the streaming channel, the
// TCP batch and sweep, and the serial sweep. Run under ThreadSanitizer by
// `scripts/test.sh --tsan`; each case is bounded in count and time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "loopback_listener.hpp"
#include "tessul/core/blocking.hpp"
#include "tessul/core/blocking_pool.hpp"
#include "tessul/core/run.hpp"
#include "tessul/core/runtime.hpp"
#include "tessul/serial/config.hpp"
#include "tessul/serial/discovery.hpp"
#include "tessul/serial/probe.hpp"
#include "tessul/tcp/batch.hpp"
#include "tessul/tcp/sweep.hpp"

namespace tessul {
namespace {

using namespace std::chrono_literals;

runtime& test_runtime() {
    static std::unique_ptr<runtime> rt = std::move(runtime::build(2, "conc-test").value());
    return *rt;
}

// Runs fn on `n` threads released together.
void on_threads(int n, const std::function<void(int)>& fn) {
    std::promise<void> go;
    auto gate = go.get_future().share();
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([&, i, gate] {
            gate.wait();
            fn(i);
        });
    }
    go.set_value();
    for (auto& t : threads) t.join();
}

device_match numbered(int i) {
    return device_match{transport::serial, "port" + std::to_string(i), std::nullopt, {}};
}

// A source that sleeps on a timer and then reports one match.
discovery_source sleeper(std::chrono::milliseconds d) {
    return [d](run_context ctx) -> asio::awaitable<run_outcome> {
        asio::steady_timer timer(ctx.rt->executor(), d);
        co_await timer.async_wait(asio::use_awaitable);
        run_outcome out;
        out.matches.push_back(numbered(1));
        co_return out;
    };
}

TEST(SharedRuntimeTest, ConcurrentFirstUseAgreesOnOneRuntime) {
    // The shared runtime is built once a process: the race exists only on first use.
    if (shared_runtime_if_built() != nullptr)
        GTEST_SKIP() << "an earlier test in this process built it";
    auto env = [](std::string_view name) -> std::optional<std::string> {
        if (name == "TESSUL_WORKER_THREADS") return "1";
        return std::nullopt;
    };
    std::vector<runtime*> seen(6, nullptr);
    on_threads(6,
               [&](int i) { seen[static_cast<std::size_t>(i)] = ensure_shared_runtime(env).rt; });
    ASSERT_NE(seen[0], nullptr);
    for (runtime* rt : seen) EXPECT_EQ(rt, seen[0]);  // the losers' runtimes were shut down
    EXPECT_EQ(shared_runtime_if_built(), seen[0]);
    EXPECT_EQ(seen[0]->worker_count(), 1u);
    // The shared runtime works after the race.
    std::promise<void> ran;
    asio::post(seen[0]->executor(), [&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(2s), std::future_status::ready);
}

TEST(BlockingPoolTest, SubmittersOnManyThreadsWhileIdleThreadsRetire) {
    std::atomic<int> done{0};
    {
        // A 1 ms idle time makes threads retire between submissions all the time.
        blocking_pool pool({.max_threads = 3,
                            .idle_timeout = 1ms,
                            .thread_name = "pool-conc",
                            .stack_size = 256 * 1024});
        on_threads(4, [&](int) {
            for (int j = 0; j < 50; ++j) {
                EXPECT_TRUE(pool.submit([&] { ++done; }));
                if (j % 10 == 0) std::this_thread::sleep_for(2ms);
            }
        });
        for (int i = 0; i < 400 && done.load() < 200; ++i) std::this_thread::sleep_for(5ms);
        EXPECT_LE(pool.thread_count(), 3u);
    }  // the destructor waits for every thread to leave
    EXPECT_EQ(done.load(), 200);
}

TEST(BlockingPoolTest, DestroyedWhileJobsRunAndWait) {
    std::atomic<int> started{0}, finished{0};
    {
        blocking_pool pool({.max_threads = 2,
                            .idle_timeout = 10s,
                            .thread_name = "pool-conc",
                            .stack_size = 256 * 1024});
        for (int i = 0; i < 6; ++i) {
            pool.submit([&] {
                ++started;
                std::this_thread::sleep_for(50ms);
                ++finished;
            });
        }
        for (int i = 0; i < 200 && started.load() < 2; ++i) std::this_thread::sleep_for(1ms);
    }  // running jobs end, queued ones are dropped
    EXPECT_EQ(started.load(), finished.load());
    EXPECT_GE(finished.load(), 2);
    EXPECT_LT(finished.load(), 6);
}

// Blocking waits where the job, the time limit and the caller's cancellation finish
// close together, many at once.
TEST(BlockingWaitTest, JobLimitAndCancellationRaceToFinishOnce) {
    struct row {
        const char* name;
        std::chrono::milliseconds job, limit;
        bool abandon;
    };
    const row rows[] = {
        {"job first", 0ms, 2000ms, false},
        {"limit first", 300ms, 1ms, false},
        {"job and limit together", 2ms, 2ms, false},
        {"abandoned while the job runs", 300ms, 2000ms, true},
    };
    runtime& rt = test_runtime();
    for (const auto& r : rows) {
        std::vector<std::shared_ptr<run_handle>> handles;
        std::atomic<int> jobs_done{0};
        for (int i = 0; i < 16; ++i) {
            handles.push_back(
                run_handle::start(rt, [&, r](run_context ctx) -> asio::awaitable<run_outcome> {
                    std::function<int()> job = [&jobs_done, d = r.job] {
                        std::this_thread::sleep_for(d);
                        ++jobs_done;
                        return 7;
                    };
                    auto value = co_await async_run_blocking<int>(*ctx.rt, std::move(job), r.limit,
                                                                  asio::use_awaitable);
                    run_outcome out;
                    if (value) out.matches.push_back(numbered(*value));
                    co_return out;
                }));
        }
        if (r.abandon) {
            on_threads(4, [&](int t) {
                for (std::size_t i = static_cast<std::size_t>(t); i < handles.size(); i += 4)
                    handles[i]->abandon();
            });
        }
        for (auto& h : handles) {
            ASSERT_TRUE(h->wait_for(3000ms)) << r.name;
            if (!h->fault()) {
                const auto matches = h->take_outcome().matches;
                if (r.job < r.limit && !r.abandon) {
                    EXPECT_EQ(matches.size(), 1u) << r.name;
                }
                if (r.limit < r.job) {
                    EXPECT_TRUE(matches.empty()) << r.name;
                }
            }
        }
        // Jobs whose result was dropped still run to their end in the background.
        for (int i = 0; i < 600 && jobs_done.load() < 16; ++i) std::this_thread::sleep_for(5ms);
        EXPECT_EQ(jobs_done.load(), 16) << r.name;
    }
}

TEST(RunHandleTest, StartAbandonAndWaitFromManyThreads) {
    runtime& rt = test_runtime();
    // Each thread starts runs and abandons them at once, later, or after they have
    // finished, while another thread waits on the same handles.
    std::vector<std::shared_ptr<run_handle>> all(4 * 12);
    on_threads(4, [&](int t) {
        for (int i = 0; i < 12; ++i) {
            auto h = run_handle::start(rt, sleeper(i % 3 == 2 ? 1ms : 60s));
            all[static_cast<std::size_t>(t * 12 + i)] = h;
            if (i % 3 == 0) h->abandon();  // right after the start
            if (i % 3 == 1) {
                std::this_thread::sleep_for(1ms);
                h->abandon();
            }
            if (i % 3 == 2) {
                EXPECT_TRUE(h->wait_for(2000ms));
                h->abandon();  // after the finish: nothing left to cancel
                EXPECT_EQ(h->take_outcome().matches.size(), 1u);
            }
        }
    });
    on_threads(2, [&](int) {
        for (auto& h : all) EXPECT_TRUE(h->wait_for(3000ms));
    });
}

TEST(RunHandleTest, OnFinishedRunsOnceWhileOtherThreadsWait) {
    runtime& rt = test_runtime();
    std::atomic<int> calls{0};
    std::vector<std::shared_ptr<run_handle>> handles;
    for (int i = 0; i < 20; ++i) {
        handles.push_back(run_handle::start(rt, sleeper(std::chrono::milliseconds(i % 4)), nullptr,
                                            [&](run_handle& h) {
                                                ++calls;
                                                EXPECT_EQ(h.take_outcome().matches.size(), 1u);
                                            }));
    }
    on_threads(3, [&](int) {
        for (auto& h : handles) h->wait();
    });
    for (int i = 0; i < 200 && calls.load() < 20; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(calls.load(), 20);
}

// Several runs stream into one small channel; the receiver takes a number of matches
// and then leaves, which must release every blocked sender.
TEST(MatchChannelTest, ManySendersOneReceiverThatLeaves) {
    runtime& rt = test_runtime();
    for (int take : {0, 7, 100}) {
        auto channel = std::make_shared<match_channel>(2);
        match_sink sink(channel);
        std::atomic<int> accepted{0}, refused{0};
        std::vector<std::shared_ptr<run_handle>> handles;
        for (int r = 0; r < 5; ++r) {
            handles.push_back(run_handle::start(
                rt,
                [&, r](run_context ctx) -> asio::awaitable<run_outcome> {
                    for (int i = 0; i < 20; ++i) {
                        device_match m = numbered(r * 100 + i);
                        const bool ok = co_await ctx.sink->send(std::move(m));
                        ++(ok ? accepted : refused);
                    }
                    co_return run_outcome{};
                },
                &sink));
        }
        int received = 0;
        device_match m;
        while (received < take &&
               channel->receive(m, 2000ms) == match_channel::receive_status::item)
            ++received;
        if (take < 100) channel->close_receiver();  // else every send got through
        for (auto& h : handles) ASSERT_TRUE(h->wait_for(3000ms)) << take;
        EXPECT_EQ(accepted.load() + refused.load(), 100) << take;
        if (take == 100) {
            EXPECT_EQ(received, 100);
            EXPECT_EQ(refused.load(), 0);
        } else {
            EXPECT_EQ(received, take);
            EXPECT_GT(refused.load(), 0) << take;
        }
    }
}

using test_support::listen_on_loopback;

// Loopback listeners that never accept: the kernel completes the connections, and a
// probe command then waits for an answer that never comes.
struct silent_listeners {
    std::vector<int> fds;
    std::vector<std::uint16_t> ports;
    explicit silent_listeners(int n) {
        for (int i = 0; i < n; ++i) {
            std::uint16_t port = 0;
            const int fd = listen_on_loopback(0, 128, port);
            if (fd < 0) {
                ADD_FAILURE() << "cannot listen on loopback";
                continue;
            }
            fds.push_back(fd);
            ports.push_back(port);
        }
    }
    ~silent_listeners() {
        for (int fd : fds) ::close(fd);
    }
};

std::shared_ptr<tcp::run_config> waiting_probe(std::chrono::milliseconds io_timeout) {
    auto s = std::make_shared<tcp::run_config>();
    s->connect_timeout = 500ms;
    s->io_timeout = io_timeout;
    s->probe_command = std::make_shared<const byte_string>(byte_string{'?', '\n'});
    return s;
}

// A loopback peer that accepts every connection and then sends without pause until
// the other side closes; stops when destroyed.
class flooding_peer {
public:
    flooding_peer() {
        listen_ = listen_on_loopback(SOCK_NONBLOCK, 256, port_);
        if (listen_ < 0) return;
        thread_ = std::thread([this] { serve(); });
    }
    ~flooding_peer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listen_ >= 0) ::close(listen_);
    }
    [[nodiscard]] std::uint16_t port() const { return port_; }

private:
    void serve() {
        const std::vector<char> data(16 * 1024, 'x');
        std::vector<pollfd> fds{{listen_, POLLIN, 0}};
        while (!stop_) {
            if (::poll(fds.data(), fds.size(), 10) < 0) break;
            for (std::size_t i = fds.size(); i-- > 1;) {
                if (fds[i].revents == 0) continue;
                char sink[256];
                while (::recv(fds[i].fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
                }
                if ((fds[i].revents & (POLLERR | POLLHUP)) != 0 ||
                    (::send(fds[i].fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                     errno != EAGAIN)) {
                    ::close(fds[i].fd);
                    fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
                }
            }
            if ((fds[0].revents & POLLIN) != 0) {
                for (int c; (c = ::accept4(listen_, nullptr, nullptr,
                                           SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
                    fds.push_back({c, POLLIN | POLLOUT, 0});
                }
            }
        }
        for (std::size_t i = 1; i < fds.size(); ++i) ::close(fds[i].fd);
    }

    int listen_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A peer that never stops sending: every answer is cut off by the deadline (whose
// timer fires while the exchange is still reading, or has just ended and closed its
// socket) or by the bound on its size. A late firing must not touch the closed socket.
TEST(TcpProbeTest, DeadlineFiringAsTheExchangeEnds) {
    runtime& rt = test_runtime();
    flooding_peer peer;
    ASSERT_NE(peer.port(), 0);
    std::vector<tcp::probe_target> targets(400,
                                           tcp::probe_target::v4(INADDR_LOOPBACK, peer.port()));
    auto settings = waiting_probe(2ms);
    auto handle = run_handle::start(
        rt, [&targets, settings](run_context ctx) -> asio::awaitable<run_outcome> {
            auto found = co_await tcp::run_probe_batch(*ctx.rt, targets, settings, std::nullopt, 16,
                                                       cancel_flag_ref{});
            run_outcome out;
            out.matches = std::move(found);
            co_return out;
        });
    ASSERT_TRUE(handle->wait_for(60s));
    ASSERT_FALSE(handle->fault().has_value());
    // What came before the deadline or the bound is the answer, never more than the bound.
    for (const auto& m : handle->take_outcome().matches) {
        ASSERT_TRUE(m.response.has_value());
        EXPECT_FALSE(m.response->empty());
        EXPECT_LE(m.response->size(), tcp::max_answer_bytes);
    }
}

TEST(TcpBatchTest, AbandonedWhileAttemptsWait) {
    runtime& rt = test_runtime();
    silent_listeners peers(4);
    ASSERT_EQ(peers.ports.size(), 4u);
    std::vector<tcp::probe_target> targets;
    for (int i = 0; i < 8; ++i) {
        for (auto p : peers.ports) targets.push_back(tcp::probe_target::v4(INADDR_LOOPBACK, p));
    }
    auto settings = waiting_probe(5000ms);
    std::vector<std::shared_ptr<run_handle>> handles;
    for (int r = 0; r < 3; ++r) {
        handles.push_back(run_handle::start(
            rt, [&targets, settings](run_context ctx) -> asio::awaitable<run_outcome> {
                auto found = co_await tcp::run_probe_batch(*ctx.rt, targets, settings, std::nullopt,
                                                           6, cancel_flag_ref{});
                run_outcome out;
                out.matches = std::move(found);
                co_return out;
            }));
    }
    std::this_thread::sleep_for(100ms);
    for (auto& h : handles) EXPECT_FALSE(h->wait_for(0ms));
    on_threads(3, [&](int i) { handles[static_cast<std::size_t>(i)]->abandon(); });
    for (auto& h : handles) EXPECT_TRUE(h->wait_for(2000ms));  // long before the 5 s answer time
}

TEST(TcpSweepTest, CancelFlagSetFromAnotherThreadEndsTheSweep) {
    runtime& rt = test_runtime();
    silent_listeners peers(2);
    ASSERT_EQ(peers.ports.size(), 2u);
    auto flag = std::make_shared<cancel_flag>();
    auto config = waiting_probe(300ms);
    config->ports = std::make_shared<const std::vector<std::uint16_t>>(peers.ports);
    config->max_concurrent = 8;
    config->use_arp_cache = false;
    config->cancel = flag;
    auto handle = run_handle::start(rt, [&](run_context ctx) -> asio::awaitable<run_outcome> {
        std::vector<subnet> subnets{*parse_subnet("127.0.0.0/28")};
        run_outcome out;
        out.matches = co_await tcp::sweep_subnets(config, std::move(subnets), ctx, [] {
            return std::optional<std::vector<neighbor_row>>{};
        });
        co_return out;
    });
    std::this_thread::sleep_for(50ms);
    std::thread canceller([&] { flag->set(); });
    canceller.join();
    // The batch in flight runs to its end (one 300 ms answer wait); no later one starts.
    ASSERT_TRUE(handle->wait_for(3000ms));
    EXPECT_FALSE(handle->fault().has_value());
}

// A loopback peer that answers one "A" to each connection `delay` after accepting it
// (one connection at a time), noting when it accepted the first; stops when destroyed.
class delayed_peer {
public:
    explicit delayed_peer(std::chrono::milliseconds delay) : delay_(delay) {
        fd_ = listen_on_loopback(SOCK_NONBLOCK, 16, port_);
        if (fd_ < 0) return;
        thread_ = std::thread([this] { serve(); });
    }
    ~delayed_peer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] int accepted() const { return accepted_.load(); }
    // When the first connection was accepted (meaningful once accepted() > 0).
    [[nodiscard]] std::chrono::steady_clock::time_point first() const { return first_.load(); }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            if (accepted_.fetch_add(1) == 0) first_ = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(delay_);
            (void)::send(c, "A", 1, MSG_NOSIGNAL);
            ::close(c);
        }
    }

    std::chrono::milliseconds delay_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::atomic<std::chrono::steady_clock::time_point> first_{};
    std::thread thread_;
};

// Batches of a stream: one slow peer, then two quick ones, one batch each. The second
// batch's attempts start while the slow one still waits (its peer accepts early); the
// third's too when the slow batch is a small one at the front, and otherwise only once
// the receiver has the first. Yet each batch is handed over whole and in order, the
// quick ones only after the slow one. When the flag is set as the second batch begins,
// the first still runs to its end and nothing of the later batches is probed.
TEST(TcpStreamTest, BatchesOverlapButArriveWholeAndInOrder) {
    runtime& rt = test_runtime();
    struct stream_case {
        bool cancel_at_second;
        std::size_t priority_batches;
    };
    for (const stream_case c :
         {stream_case{false, 0}, stream_case{true, 0}, stream_case{false, 1}}) {
        SCOPED_TRACE(std::string(c.cancel_at_second ? "cancelled as the second batch begins"
                                                    : "to the end") +
                     ", priority batches " + std::to_string(c.priority_batches));
        delayed_peer slow(300ms), quick1(0ms), quick2(0ms);
        const std::vector<std::uint16_t> ports{slow.port(), quick1.port(), quick2.port()};
        ASSERT_EQ(std::count(ports.begin(), ports.end(), 0), 0);
        auto config = waiting_probe(2000ms);
        auto flag = std::make_shared<cancel_flag>();
        using clock = std::chrono::steady_clock;
        std::vector<std::pair<clock::time_point, std::vector<std::string>>> received;
        const auto start = clock::now();
        auto handle = run_handle::start(rt, [&](run_context ctx) -> asio::awaitable<run_outcome> {
            std::size_t next = 0;
            tcp::batch_source source = [&](tcp::probe_target& t, std::size_t& batch) {
                if (next == ports.size()) return false;
                if (next == 1 && c.cancel_at_second) flag->set();
                t = tcp::probe_target::v4(INADDR_LOOPBACK, ports[next]);
                batch = next++;
                return true;
            };
            co_await tcp::run_probe_stream(
                *ctx.rt, source, config, std::nullopt, 3, flag,
                [&](std::vector<device_match> found) -> asio::awaitable<void> {
                    std::vector<std::string> addresses;
                    for (const auto& m : found) addresses.push_back(m.address);
                    received.emplace_back(clock::now(), std::move(addresses));
                    co_return;
                },
                c.priority_batches);
            co_return run_outcome{};
        });
        ASSERT_TRUE(handle->wait_for(5000ms));
        ASSERT_FALSE(handle->fault().has_value());
        const auto text = [](std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); };
        if (c.cancel_at_second) {
            ASSERT_EQ(received.size(), 1u);
            EXPECT_EQ(received[0].second, std::vector<std::string>{text(slow.port())});
            EXPECT_EQ(quick1.accepted() + quick2.accepted(), 0);
            continue;
        }
        ASSERT_EQ(received.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(received[i].second, std::vector<std::string>{text(ports[i])}) << i;
        }
        ASSERT_EQ(quick1.accepted(), 1);
        EXPECT_LT(quick1.first() - start, 200ms) << "the second batch waited for the first";
        ASSERT_EQ(quick2.accepted(), 1);
        if (c.priority_batches > 0) {
            EXPECT_LT(quick2.first() - start, 200ms) << "the third batch waited for the first";
        } else {
            EXPECT_GE(quick2.first() - start, 290ms) << "the third batch ran ahead of the receiver";
        }
        EXPECT_GE(received[1].first - start, 290ms) << "handed over before the batch before it";
    }
}

// A receiver that keeps the stream waiting (a slow streaming callback) holds the
// workers back: while it sits on the first batch, no target beyond the second batch
// is taken; once it takes the batch, the stream goes on to its end.
TEST(TcpStreamTest, ASlowReceiverHoldsTheWorkersBack) {
    runtime& rt = test_runtime();
    delayed_peer peer(0ms);
    ASSERT_NE(peer.port(), 0);
    auto config = waiting_probe(2000ms);
    using clock = std::chrono::steady_clock;
    constexpr std::size_t batches = 5;
    std::vector<clock::time_point> begun(batches);
    clock::time_point first_received{};
    std::size_t received = 0;
    auto handle = run_handle::start(rt, [&](run_context ctx) -> asio::awaitable<run_outcome> {
        std::size_t next = 0;
        tcp::batch_source source = [&](tcp::probe_target& t, std::size_t& batch) {
            if (next == batches) return false;
            begun[next] = clock::now();
            t = tcp::probe_target::v4(INADDR_LOOPBACK, peer.port());
            batch = next++;
            return true;
        };
        co_await tcp::run_probe_stream(*ctx.rt, source, config, std::nullopt, 4, nullptr,
                                       [&](std::vector<device_match>) -> asio::awaitable<void> {
                                           if (received++ == 0) {
                                               asio::steady_timer wait(
                                                   co_await asio::this_coro::executor, 300ms);
                                               co_await wait.async_wait(asio::use_awaitable);
                                               first_received = clock::now();
                                           }
                                       });
        co_return run_outcome{};
    });
    ASSERT_TRUE(handle->wait_for(5000ms));
    ASSERT_FALSE(handle->fault().has_value());
    EXPECT_EQ(received, batches);
    EXPECT_GE(begun[3], first_received) << "the workers ran ahead of the receiver";
}

// Streams that run out of descriptors together, as concurrent sweeps in one process
// do: attempts that find no descriptor wait on their own lane for those of other
// streams to end, while each stream's receiver waits on its run's strand. Pending
// connects to a listener whose backlog is full hold their sockets for the connect
// time-out; one listener per stream accepts, and every stream must find its own.
// Under ThreadSanitizer this is where the lanes, the stream's waiter and the workers'
// group meet.
TEST(TcpStreamTest, StreamsSharingTooFewDescriptorsLoseNothing) {
    runtime& rt = test_runtime();
    constexpr int streams = 4;
    // A listener that takes no more connections: its one slot is filled at once.
    std::uint16_t full_port = 0;
    const int full = listen_on_loopback(0, 0, full_port);
    ASSERT_GE(full, 0);
    std::vector<int> fillers;
    for (int i = 0; i < 2; ++i) {
        const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(full_port);
        (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(c);
    }
    silent_listeners open(streams);  // connect and never answer: no command, so a match
    ASSERT_EQ(open.ports.size(), static_cast<std::size_t>(streams));
    std::this_thread::sleep_for(50ms);  // the fillers' handshakes settle

    auto config = std::make_shared<tcp::run_config>();
    config->connect_timeout = 150ms;

    // Ten descriptors for all four streams, each wanting sixteen at once.
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit low = before;
    low.rlim_cur = std::min<rlim_t>(before.rlim_cur, 1024);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> taken;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    for (int i = 0; i < 10 && !taken.empty(); ++i) {
        ::close(taken.back());
        taken.pop_back();
    }

    std::vector<std::string> failures;
    for (int round = 0; round < 3 && failures.empty(); ++round) {
        std::vector<std::shared_ptr<run_handle>> handles;
        for (int n = 0; n < streams; ++n) {
            std::vector<tcp::probe_target> targets(
                15, tcp::probe_target::v4(INADDR_LOOPBACK, full_port));
            targets.insert(
                targets.begin() + 7,
                tcp::probe_target::v4(INADDR_LOOPBACK, open.ports[static_cast<std::size_t>(n)]));
            handles.push_back(run_handle::start(
                rt, [targets, config](run_context ctx) -> asio::awaitable<run_outcome> {
                    run_outcome out;
                    out.matches = co_await tcp::run_probe_batch(
                        *ctx.rt, targets, config, std::nullopt, 16, cancel_flag_ref{});
                    co_return out;
                }));
        }
        for (int n = 0; n < streams; ++n) {
            auto& h = handles[static_cast<std::size_t>(n)];
            if (!h->wait_for(20000ms)) {
                failures.push_back("round " + std::to_string(round) + ": stream stalled");
                continue;
            }
            std::vector<std::string> found;
            for (const auto& m : h->take_outcome().matches) found.push_back(m.address);
            const std::string want =
                "127.0.0.1:" + std::to_string(open.ports[static_cast<std::size_t>(n)]);
            if (found != std::vector<std::string>{want}) {
                failures.push_back("round " + std::to_string(round) + ": stream " +
                                   std::to_string(n) + " found " + std::to_string(found.size()));
            }
        }
    }

    for (int fd : taken) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &before);
    for (int c : fillers) ::close(c);
    ::close(full);
    EXPECT_TRUE(failures.empty()) << failures.front();
}

// A pseudo-terminal whose far end never answers.
struct silent_pty {
    int master = -1;
    std::string path;
    silent_pty() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
        if (const char* name = ::ptsname(master)) path = name;
    }
    ~silent_pty() {
        if (master >= 0) ::close(master);
    }
};

std::shared_ptr<serial::run_config> serial_probe_config(std::chrono::milliseconds timeout) {
    auto c = std::make_shared<serial::run_config>();
    c->timeout = timeout;
    c->baud_rates =
        std::make_shared<const std::vector<std::uint32_t>>(std::vector<std::uint32_t>{9600, 19200});
    c->probe_command = std::make_shared<const byte_string>(byte_string{'I', 'D', '?', '\n'});
    c->cancel = std::make_shared<cancel_flag>();
    return c;
}

// A pseudo-terminal whose far end sends the terminator byte over and over, without
// pause, until destroyed.
class chattering_pty {
public:
    chattering_pty() {
        if (!pty_.path.empty()) thread_ = std::thread([this] { chatter(); });
    }
    ~chattering_pty() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    [[nodiscard]] const std::string& path() const { return pty_.path; }

private:
    void chatter() {
        const std::string data(256, '\n');
        pollfd p{pty_.master, POLLIN | POLLOUT, 0};
        while (!stop_) {
            if (::poll(&p, 1, 5) != 1) continue;
            if ((p.revents & POLLIN) != 0) {  // the probe commands
                char sink[256];
                if (::read(pty_.master, sink, sizeof sink) < 0 && errno != EIO) break;
            }
            if ((p.revents & POLLOUT) != 0) {
                if (::write(pty_.master, data.data(), data.size()) < 0 && errno != EIO) break;
            }
            if ((p.revents & (POLLHUP | POLLERR)) != 0)
                std::this_thread::sleep_for(1ms);  // no port open
        }
    }

    silent_pty pty_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The answer's terminator arrives at once and the deadline is as short as it gets, so
// a rate often ends just as its deadline fires: a firing queued behind the end of the
// probe must not cancel the released descriptor.
TEST(SerialProbeTest, DeadlineFiringAsTheAnswerEnds) {
    runtime& rt = test_runtime();
    chattering_pty device;
    if (device.path().empty()) GTEST_SKIP() << "no pseudo-terminals";
    auto config = serial_probe_config(1ms);
    config->response_terminator = std::make_shared<const byte_string>(byte_string{'\n'});
    config->baud_rates = std::make_shared<const std::vector<std::uint32_t>>(
        std::vector<std::uint32_t>{9600, 19200, 38400});
    std::shared_ptr<const serial::run_config> snapshot = config;
    const std::string port = device.path();
    for (int i = 0; i < 200; ++i) {
        auto handle =
            run_handle::start(rt, [snapshot, port](run_context) -> asio::awaitable<run_outcome> {
                auto probed = co_await serial::probe_port_async(port, snapshot);
                run_outcome out;
                if (probed.ok() && probed.value())
                    out.matches.push_back(std::move(*probed.value()));
                co_return out;
            });
        ASSERT_TRUE(handle->wait_for(5000ms)) << i;
        ASSERT_FALSE(handle->fault().has_value()) << *handle->fault();
    }
}

// The serial sweep of several silent ports, ended early three ways while its blocking
// probes are in flight: the run abandoned, the cancel flag set, and the preferred
// port's asynchronous probe abandoned mid-read.
TEST(SerialSweepTest, EndedEarlyWhileProbesRun) {
    enum class how { abandon, flag, abandon_preferred };
    runtime& rt = test_runtime();
    for (how h : {how::abandon, how::flag, how::abandon_preferred}) {
        std::vector<std::unique_ptr<silent_pty>> ptys;
        std::vector<port_list_entry> entries;
        for (int i = 0; i < 4; ++i) {
            ptys.push_back(std::make_unique<silent_pty>());
            if (ptys.back()->path.empty()) GTEST_SKIP() << "no pseudo-terminals";
            entries.push_back({ptys.back()->path, port_kind::unknown});
        }
        auto config = serial_probe_config(h == how::flag ? 400ms : 1500ms);
        if (h == how::abandon_preferred) config->preferred_port = entries[0].port_name;
        std::shared_ptr<const serial::run_config> snapshot = config;
        serial::port_lister lister =
            [entries]() -> result<std::vector<port_list_entry>, std::string> { return entries; };
        auto handle = run_handle::start(rt, [snapshot, lister](run_context ctx) {
            return serial::run_serial_discovery(snapshot, ctx, lister);
        });
        std::this_thread::sleep_for(100ms);
        ASSERT_FALSE(handle->wait_for(0ms));
        const auto start = std::chrono::steady_clock::now();
        std::thread ender([&] {
            if (h == how::flag) {
                config->cancel->set();
            } else {
                handle->abandon();
            }
        });
        ender.join();
        ASSERT_TRUE(handle->wait_for(3000ms));
        if (h != how::flag) {
            // Abandoning does not wait for the probes, which finish in the background.
            EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
        } else {
            EXPECT_TRUE(handle->take_outcome().matches.empty());
        }
        // Let the background probes end before their ports go away.
        std::this_thread::sleep_for(h == how::flag ? 500ms : 1600ms);
    }
}

}  // namespace
}  // namespace tessul
