// The platform's serial ports on a real pseudo-terminal: how a wait ends, for the
// asynchronous port (data, cancel(), the awaiting coroutine cancelled) and the blocking
// one (data, time-out, the wait interrupt raised from another thread).
#include "tessul/platform/serial_port.hpp"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <array>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <string>
#include <thread>

namespace tessul {
namespace {

using namespace std::chrono_literals;

// A pseudo-terminal: the port is its slave side, the test plays the device on the master.
struct pty_pair {
    int master = -1;
    std::string path;
    pty_pair() {
        int slave = -1;
        char name[128];
        if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) return;
        ::close(slave);  // the port opens its own
        path = name;
    }
    ~pty_pair() {
        if (master >= 0) ::close(master);
    }
};

serial_port_settings settings_for(const std::string& path) {
    serial_port_settings s;
    s.port_name = path;
    s.rate = 9600;
    return s;
}

enum class ending { data, cancel, coroutine_cancelled };

class AsyncSerialPortTest : public ::testing::TestWithParam<ending> {};

TEST_P(AsyncSerialPortTest, PendingReadEnds) {
    pty_pair pty;
    if (pty.path.empty()) GTEST_SKIP() << "no pseudo-terminals";
    asio::io_context io;
    auto opened = async_serial_port::open(io.get_executor(), settings_for(pty.path));
    ASSERT_TRUE(opened.ok()) << opened.error();
    async_serial_port& port = opened.value();

    std::error_code ec;
    std::size_t got = 99;
    bool done = false;
    std::array<std::uint8_t, 64> buf{};
    asio::cancellation_signal signal;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
            got = co_await port.read_some(buf, ec);
            done = true;
        },
        asio::bind_cancellation_slot(signal.slot(), [](std::exception_ptr) {}));

    asio::steady_timer later(io, 30ms);
    later.async_wait([&](std::error_code) {
        switch (GetParam()) {
            case ending::data: ASSERT_EQ(::write(pty.master, "OK", 2), 2); break;
            case ending::cancel: port.cancel(); break;
            case ending::coroutine_cancelled: signal.emit(asio::cancellation_type::terminal); break;
        }
    });
    io.run_for(2s);
    ASSERT_TRUE(done);
    if (GetParam() == ending::data) {
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got)), "OK");
    } else {
        EXPECT_EQ(ec, asio::error::operation_aborted) << ec.message();
        EXPECT_EQ(got, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Endings, AsyncSerialPortTest,
                         ::testing::Values(ending::data, ending::cancel,
                                           ending::coroutine_cancelled));

TEST(SerialPortTest, BlockingReadEndsByDataTimeOrInterrupt) {
    pty_pair pty;
    if (pty.path.empty()) GTEST_SKIP() << "no pseudo-terminals";
    wait_interrupt interrupt;
    auto opened = serial_port::open(settings_for(pty.path), &interrupt);
    ASSERT_TRUE(opened.ok()) << opened.error();
    serial_port& port = opened.value();
    std::array<std::uint8_t, 64> buf{};
    std::size_t got = 0;

    ASSERT_EQ(::write(pty.master, "ID", 2), 2);
    EXPECT_EQ(port.read(buf, 2s, got), serial_port::io_status::ok);
    EXPECT_EQ(got, 2u);

    EXPECT_EQ(port.read(buf, 20ms, got), serial_port::io_status::timeout);

    const auto start = std::chrono::steady_clock::now();
    std::thread raiser([&] {
        std::this_thread::sleep_for(30ms);
        interrupt.raise();
    });
    EXPECT_EQ(port.read(buf, 10s, got), serial_port::io_status::interrupted);
    raiser.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // Raised once, it stays raised: a later wait ends at once.
    EXPECT_EQ(port.read(buf, 10s, got), serial_port::io_status::interrupted);
}

}  // namespace
}  // namespace tessul
