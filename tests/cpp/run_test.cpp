#include "tessul/core/run.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <pty.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <thread>

#include "tessul/core/time.hpp"
#include "tessul/serial/config.hpp"
#include "tessul/serial/discovery.hpp"
#include "tessul/serial/probe.hpp"

namespace tessul {
namespace {

using namespace std::chrono_literals;

runtime& test_runtime() {
    static std::unique_ptr<runtime> rt = std::move(runtime::build(2, "run-test").value());
    return *rt;
}

device_match numbered(int i) {
    return device_match{transport::serial, "port" + std::to_string(i), std::nullopt, {}};
}

TEST(MatchChannelTest, SlowReceiverHoldsSendersBackAndLosesNothing) {
    auto channel = std::make_shared<match_channel>(4);
    match_sink sink(channel);
    std::atomic<int> sent{0};
    auto handle = run_handle::start(
        test_runtime(),
        [&](run_context ctx) -> asio::awaitable<run_outcome> {
            for (int i = 0; i < 20; ++i) {
                EXPECT_TRUE(co_await ctx.sink->send(numbered(i)));
                ++sent;
            }
            co_return run_outcome{};
        },
        &sink);
    std::this_thread::sleep_for(100ms);
    EXPECT_LE(sent.load(), 5);  // four queued, at most one more admitted
    for (int i = 0; i < 20; ++i) {
        device_match m;
        ASSERT_EQ(channel->receive(m, 2000ms), match_channel::receive_status::item);
        EXPECT_EQ(m.address, "port" + std::to_string(i));
    }
    ASSERT_TRUE(handle->wait_for(2000ms));
    channel->close_sender();
    device_match m;
    EXPECT_EQ(channel->receive(m, 10ms), match_channel::receive_status::closed);
}

TEST(MatchChannelTest, SendsFailOnceTheReceiverIsGone) {
    auto channel = std::make_shared<match_channel>(1);
    match_sink sink(channel);
    std::atomic<int> failed{0};
    auto handle = run_handle::start(
        test_runtime(),
        [&](run_context ctx) -> asio::awaitable<run_outcome> {
            for (int i = 0; i < 5; ++i) {
                if (!co_await ctx.sink->send(numbered(i))) ++failed;
            }
            co_return run_outcome{};
        },
        &sink);
    std::this_thread::sleep_for(50ms);
    channel->close_receiver();
    ASSERT_TRUE(handle->wait_for(2000ms));  // the blocked send was released
    EXPECT_EQ(failed.load(), 4);
}

TEST(RunHandleTest, AbandonCancelsAtTheNextSuspension) {
    auto handle =
        run_handle::start(test_runtime(), [](run_context ctx) -> asio::awaitable<run_outcome> {
            asio::steady_timer timer(ctx.rt->executor(), 60s);
            co_await timer.async_wait(asio::use_awaitable);
            co_return run_outcome{{numbered(1)}, std::nullopt};
        });
    EXPECT_FALSE(handle->wait_for(50ms));
    handle->abandon();
    ASSERT_TRUE(handle->wait_for(2000ms));
    EXPECT_TRUE(handle->fault().has_value());  // the wait ended with operation_aborted
}

// The interpreter ends a thread that takes its lock while it finalises by unwinding
// it (pthread_exit). When that happens in on_finished, the unwinding must leave
// through the runtime thread's loop; a catch-all of the run's coroutine on the way
// aborts the process ("exception not rethrown").
TEST(RunHandleTest, OnFinishedMayEndItsThread) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto rt = std::move(runtime::build(1, "exit-test").value());
            std::atomic<bool> called{false};
            auto handle = run_handle::start(
                *rt,
                [](run_context ctx) -> asio::awaitable<run_outcome> {
                    // A run that has waited completes from inside its coroutine.
                    asio::steady_timer timer(ctx.rt->executor(), 1ms);
                    co_await timer.async_wait(asio::use_awaitable);
                    co_return run_outcome{};
                },
                nullptr,
                [&called](run_handle&) {
                    called = true;
                    pthread_exit(nullptr);
                });
            handle->wait();
            for (int i = 0; i < 500 && !called; ++i) std::this_thread::sleep_for(10ms);
            handle.reset();
            rt.reset();  // joins the worker, which has ended
            std::_Exit(called ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(SerialConfigTest, PortSettingsChecks) {
    const std::string even = "even", bad = "EVEN", hw = "hardware";
    auto ok = serial::build_port_settings("/dev/ttyUSB0", 9600, 7, &even, 2, &hw);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->data_bits, 7);
    EXPECT_EQ(ok->parity, serial::parity::even);
    EXPECT_EQ(ok->stop_bits, 2);
    EXPECT_EQ(ok->flow_control, serial::flow_control::hardware);
    auto defaults =
        serial::build_port_settings("p", 1, std::nullopt, nullptr, std::nullopt, nullptr);
    ASSERT_TRUE(defaults.ok());
    EXPECT_EQ(defaults->data_bits, 8);
    // The first bad setting in order wins.
    auto first = serial::build_port_settings("p", 1, 9, &bad, 0, &bad);
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error(), "invalid data bits: must be 5, 6, 7, or 8");
    EXPECT_EQ(millis(1500), 1500ms);
    EXPECT_EQ(millis(~0ull), std::chrono::nanoseconds::max());
}

TEST(SerialSelectTest, BluetoothAndNameFilters) {
    const std::vector<port_list_entry> ports = {{"/dev/ttyUSB0", port_kind::usb},
                                                {"/dev/rfcomm0", port_kind::bluetooth},
                                                {"COM3", port_kind::pci},
                                                {"/dev/ttyUSB0", port_kind::usb},
                                                {"com4", port_kind::unknown}};
    auto names = [](const std::vector<port_list_entry>& v) {
        std::vector<std::string> out;
        for (const auto& e : v) out.push_back(e.port_name);
        return out;
    };
    const std::string com = "COM", empty;
    using v = std::vector<std::string>;
    EXPECT_EQ(names(serial::select_ports(ports, false, nullptr)),
              (v{"/dev/ttyUSB0", "COM3", "/dev/ttyUSB0", "com4"}));
    EXPECT_EQ(names(serial::select_ports(ports, true, &com)), (v{"COM3"}));
    EXPECT_EQ(names(serial::select_ports(ports, true, &empty)).size(), 5u);
}

// Found by the random API test, in the TCP probe (see FinishAttemptTest), and here
// the same way: an answer that ends with the terminator in the same pass of the
// reactor in which the deadline expires ends the probe, which releases the port's
// descriptor; the deadline's handler, already queued, then cancelled the released
// descriptor and the exception ended the runtime thread. The loop's only thread is
// held busy across the deadline while the answer arrives.
TEST(SerialProbeAsyncTest, DeadlineQueuedBehindTheAnswerFindsTheDescriptorReleased) {
    int master = -1, slave = -1;
    char name[128];
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    auto config = std::make_shared<serial::run_config>();
    config->baud_rates =
        std::make_shared<const std::vector<std::uint32_t>>(std::vector<std::uint32_t>{9600});
    config->probe_command = std::make_shared<const byte_string>(byte_string{'?'});
    config->response_terminator = std::make_shared<const byte_string>(byte_string{'\n'});
    config->timeout = std::chrono::milliseconds(20);

    asio::io_context io;
    bool finished = false;
    std::exception_ptr failure;
    std::optional<serial::probe_outcome> outcome;
    asio::co_spawn(
        asio::make_strand(io),
        [&outcome, config, port = std::string(name)]() -> asio::awaitable<void> {
            outcome.emplace(co_await serial::probe_port_async(port, config));
        },
        [&](std::exception_ptr e) {
            failure = e;
            finished = true;
        });
    asio::steady_timer busy(io, std::chrono::milliseconds(5));
    busy.async_wait([&](std::error_code) {
        std::this_thread::sleep_for(std::chrono::milliseconds(35));
        EXPECT_EQ(::write(master, "OK\n", 3), 3);
        std::this_thread::sleep_for(std::chrono::milliseconds(45));
    });
    EXPECT_NO_THROW(io.run());
    EXPECT_TRUE(finished);
    EXPECT_FALSE(failure);
    ASSERT_TRUE(outcome && outcome->ok()) << (outcome && !outcome->ok() ? outcome->error() : "");
    ASSERT_TRUE(outcome->value().has_value());
    EXPECT_EQ(outcome->value()->response, byte_string({'O', 'K', '\n'}));
    ::close(slave);
    ::close(master);
}

}  // namespace
}  // namespace tessul
