// The Windows serial layer under Wine: the port list's parsing and the list itself, and
// the probe engine over a real Linux pseudo-terminal that Wine maps to a COM port, with
// a simulated instrument (scripts/wine_serial_instrument.py) on the master side. The
// instrument answers "*IDN?" only at one rate and tells the line settings it found.
// scripts/windows_test.sh sets TESSUL_WINE_SERIAL_PORT (the COM name) and
// TESSUL_WINE_SERIAL_RATE (the rate that answers); without them those tests skip.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "process_threads.hpp"
#include "tessul/platform/serial_port.hpp"
#include "tessul/platform/serial_ports.hpp"
#include "tessul/platform/windows/serial_parse.hpp"
#include "tessul/serial/probe.hpp"

namespace tessul {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// One row: an instance id, the enumerator expected from it and the port kind expected from that
// enumerator.
struct instance_case {
    const char* instance_id;
    const char* enumerator;
    port_kind kind;
};

// The kind is looked up from the enumerator just extracted, not from the expected one, so the two
// functions are checked as a chain. Only the text before the first backslash decides:
// "MF\PCI9710_COM&..." gives "MF" and so an unknown kind, although "PCI" follows.
TEST(WindowsSerialParseTest, KindFromTheInstanceIdsOfRealPorts) {
    const instance_case cases[] = {
        {"FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000", "FTDIBUS", port_kind::usb},
        {"USB\\VID_2341&PID_0043\\75735323130351A0B1A1", "USB", port_kind::usb},
        {"USB\\VID_10C4&PID_EA60\\0001", "USB", port_kind::usb},
        {"BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}_LOCALMFG&0002\\7&2A5D3E1C&0&000000000000_"
         "00000000",
         "BTHENUM", port_kind::bluetooth},
        {"BTHMODEM\\{00001101-0000-1000-8000-00805F9B34FB}\\8&1B2C3D4E&0&0", "BTHMODEM",
         port_kind::bluetooth},
        {"PCI\\VEN_8086&DEV_A13D&SUBSYS_06D61028&REV_31\\3&11583659&0&B3", "PCI", port_kind::pci},
        {"ACPI\\PNP0501\\1", "ACPI", port_kind::unknown},
        {"MF\\PCI9710_COM&VEN_9710&DEV_9835\\4&2D5A1C7&0&00", "MF", port_kind::unknown},
        {"ROOT\\PORTS\\0000", "ROOT", port_kind::unknown},
        {"usb\\vid_2341&pid_0043\\1", "usb", port_kind::usb},       // case does not matter
        {"USBSTOR\\DISK&VEN_X\\1", "USBSTOR", port_kind::unknown},  // a prefix is not enough
        {"FTDIBUS", "FTDIBUS", port_kind::usb},                     // no backslash at all
        {"", "", port_kind::unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.instance_id);
        const auto enumerator = instance_enumerator(c.instance_id);
        EXPECT_EQ(enumerator, c.enumerator);
        EXPECT_EQ(port_kind_of_enumerator(enumerator), c.kind);
    }
}

// Runs of digits compare by value, not byte by byte: COM2 comes before COM10 because 2 < 10,
// although the byte '1' sorts before '2'.
TEST(WindowsSerialParseTest, NaturalNameOrderAndPrinterPorts) {
    struct order_case {
        const char* a;
        const char* b;
        bool before;
    };
    // COM3 against itself must give false, as a sort's comparison has to be strict. COM01 and COM1
    // have the same value but still get a fixed order, one way only. The last row's numbers have
    // 20 and 21 digits, more than 64 bits hold, so the comparison must not depend on converting
    // them to an integer.
    const order_case cases[] = {
        {"COM2", "COM10", true},
        {"COM10", "COM2", false},
        {"COM3", "COM3", false},
        {"COM", "COM1", true},
        {"COM99", "COM100", true},
        {"COM1", "COM1A", true},
        {"COM01", "COM1", true},
        {"COM1", "COM01", false},
        {"CNCA0", "COM1", true},
        {"COM9", "com1", true},  // bytes: upper case sorts first
        {"COM99999999999999999999", "COM100000000000000000000", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(port_name_before(c.a, c.b), c.before);
    }
    // A printer port's name is "LPT" in either case, then at least one digit and nothing else. The
    // names in the second loop each break one part of that.
    for (const char* name : {"LPT1", "LPT10", "lpt2"})
        EXPECT_TRUE(is_parallel_port_name(name)) << name;
    for (const char* name : {"LPT", "LPTX", "COM1", "LPT1A", ""}) {
        EXPECT_FALSE(is_parallel_port_name(name)) << name;
    }
}

// Null when the variable is not set, so callers must test the pointer before making a string of
// it.
const char* wine_port() { return std::getenv("TESSUL_WINE_SERIAL_PORT"); }

// An empty list passes unless TESSUL_WINE_SERIAL_PORT is set; then the mapped port has to be in
// it.
TEST(WindowsSerialPortListTest, ListsInNaturalOrderWithoutFailing) {
    const auto start = clock_type::now();
    auto ports = list_serial_ports();
    ASSERT_TRUE(ports.ok()) << ports.error();
    EXPECT_LT(clock_type::now() - start, 10s);
    // The order is checked with the same comparison that the parsing test above covers, so a list
    // sorted as plain text, with COM10 before COM2, fails here.
    EXPECT_TRUE(std::is_sorted(ports->begin(), ports->end(), [](const auto& a, const auto& b) {
        return port_name_before(a.port_name, b.port_name);
    }));
    for (const auto& p : *ports) {
        std::printf("  port %s, kind %d\n", p.port_name.c_str(), static_cast<int>(p.kind));
        EXPECT_FALSE(p.port_name.empty());
        EXPECT_FALSE(is_parallel_port_name(p.port_name)) << p.port_name;
    }
    if (const char* port = wine_port()) {
        // Wine publishes the ports of its Ports key in SERIALCOMM.
        const bool listed = std::any_of(ports->begin(), ports->end(),
                                        [&](const auto& p) { return p.port_name == port; });
        EXPECT_TRUE(listed) << port << " is missing from the list";
    }
}

// The engine's inputs for one probe of the instrument.
struct probe_case {
    const char* name;
    // An empty optional here, like a null parity or flow_control below, stands for a setting that
    // was not configured, which is a different input from one configured with its default value.
    std::optional<std::uint8_t> data_bits, stop_bits;
    const char* parity;
    const char* flow_control;
    // Begins with "8N" in each row, whatever data_bits and parity ask for; the stop bits and the
    // flow control follow the row.
    const char* line;  // what the instrument reports
    // The entries expected in the match's info besides "baud_rate", which the check adds itself
    // because the rate is known only at run time.
    info_map extra_info;
};

// Selects the probe function that the fixture's probe() calls, so that one test body can run over
// both.
enum class engine { blocking, async };

class WineSerialTest : public ::testing::Test {
protected:
    // A skip or a failed assertion in here keeps the test's body from running, so the bodies can
    // rely on port_ and answer_rate_ being set.
    void SetUp() override {
        const char* port = wine_port();
        const char* rate = std::getenv("TESSUL_WINE_SERIAL_RATE");
        if (port == nullptr || rate == nullptr) {
            GTEST_SKIP()
                << "TESSUL_WINE_SERIAL_PORT and TESSUL_WINE_SERIAL_RATE are not set: "
                   "scripts/windows_test.sh maps a pseudo-terminal instrument to a COM port";
        }
        port_ = port;
        // strtoul gives 0 for text that is not a number, and the assertion below turns that into a
        // failure instead of a probe at rate 0.
        answer_rate_ = static_cast<std::uint32_t>(std::strtoul(rate, nullptr, 10));
        ASSERT_GT(answer_rate_, 0u);
    }

    // Leaves the line settings and the response terminator as run_config has them by default. The
    // result is not const, so a test can still set those before it hands the object to probe().
    static std::shared_ptr<serial::run_config> config(std::vector<std::uint32_t> rates,
                                                      std::chrono::milliseconds timeout) {
        auto c = std::make_shared<serial::run_config>();
        c->timeout = timeout;
        c->baud_rates = std::make_shared<const std::vector<std::uint32_t>>(std::move(rates));
        c->probe_command =
            std::make_shared<const byte_string>(byte_string{'*', 'I', 'D', 'N', '?'});
        return c;
    }

    // Gives both engines one blocking call and one result type. The asynchronous engine gets a new
    // io_context for each call, which is destroyed on return; the test for leftover threads
    // depends on that.
    static serial::probe_outcome probe(engine e, const std::string& port,
                                       std::shared_ptr<const serial::run_config> c) {
        if (e == engine::blocking) return serial::probe_port_blocking(port, *c);
        asio::io_context io;
        std::optional<serial::probe_outcome> outcome;
        // The coroutine uses the locals by reference. That works because it runs only inside
        // run_for below, on this thread, while they are alive.
        asio::co_spawn(
            io, [&]() -> awaitable<void> { outcome = co_await serial::probe_port_async(port, c); },
            asio::detached);
        // Returns as soon as the context has no work left, so the 20 s is an upper limit and not a
        // wait.
        io.run_for(20s);
        if (!outcome) return failure{std::string("the asynchronous probe did not end in 20 s")};
        return std::move(*outcome);
    }

    // Sets the name and the rate only; a test that needs other data bits or parity changes the
    // returned copy.
    serial_port_settings settings(std::uint32_t rate) const {
        serial_port_settings s;
        s.port_name = port_;
        s.rate = rate;
        return s;
    }

    std::string port_;
    std::uint32_t answer_rate_ = 0;
};

// A Linux pseudo-terminal keeps 8 data bits and no parity whatever is asked (the
// kernel's pty driver resets both on every change), so of the line settings only the
// rate, the stop bits and the flow control reach the instrument; the match's info tells
// the configured ones.
TEST_F(WineSerialTest, BothEnginesFindTheAnswerAtItsRateWithTheLineSettings) {
    // The info names only settings that differ from the defaults: "defaults given" passes 8, 1,
    // "none" and "none" and expects no entries, and "6O1 hardware" has no "stop_bits" entry
    // because 1 is the default.
    const probe_case cases[] = {
        {"defaults", std::nullopt, std::nullopt, nullptr, nullptr, "8N1,none", {}},
        {"defaults given", 8, 1, "none", "none", "8N1,none", {}},
        {"7E2 software",
         7,
         2,
         "even",
         "software",
         "8N2,software",
         {{"data_bits", "7"},
          {"parity", "even"},
          {"stop_bits", "2"},
          {"flow_control", "software"}}},
        {"6O1 hardware",
         6,
         1,
         "odd",
         "hardware",
         "8N1,hardware",
         {{"data_bits", "6"}, {"parity", "odd"}, {"flow_control", "hardware"}}},
    };
    // A failed ASSERT returns from this lambda only, so the remaining rows and the other engine
    // still run.
    auto check = [&](engine e, const probe_case& c) {
        // The port opens at the first rate; the engine changes it for the others.
        auto cfg = config({9600, answer_rate_, 38400}, 400ms);
        // The readers of parity and flow control take a pointer to a string, null for "not
        // configured". These named strings give them something to point to.
        const std::string parity = c.parity ? c.parity : "",
                          flow = c.flow_control ? c.flow_control : "";
        cfg->line = {serial::read_data_bits(c.data_bits),
                     serial::read_parity(c.parity ? &parity : nullptr),
                     serial::read_stop_bits(c.stop_bits),
                     serial::read_flow_control(c.flow_control ? &flow : nullptr)};
        const auto start = clock_type::now();
        auto outcome = probe(e, port_, cfg);
        EXPECT_LT(clock_type::now() - start, 5s);
        ASSERT_TRUE(outcome.ok()) << outcome.error();
        // Two levels are checked: ok() means that the probe ran without an error, has_value() that
        // a device answered. Silence is a success without a value.
        ASSERT_TRUE(outcome->has_value()) << "no answer";
        const device_match& m = **outcome;
        EXPECT_EQ(m.address, port_);
        ASSERT_TRUE(m.response.has_value());
        // With an answering rate of 115200, for example, the 7E2 row expects
        // "SIM,115200,8N2,software" and a line end. The rate in the text shows that the engine
        // really changed it after opening at 9600.
        const std::string expected = "SIM," + std::to_string(answer_rate_) + "," + c.line + "\r\n";
        EXPECT_EQ(std::string(m.response->begin(), m.response->end()), expected);
        info_map info = c.extra_info;
        info.emplace("baud_rate", std::to_string(answer_rate_));
        // The whole map is compared, so an unexpected entry fails as well as a missing one.
        EXPECT_EQ(m.info, info);
    };
    for (engine e : {engine::blocking, engine::async}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(e == engine::blocking ? "blocking, " : "async, ") + c.name);
            check(e, c);
        }
    }
}

// Needs an instrument whose rate is neither 9600 nor 38400, since an answer at either would end
// the silence this test expects.
TEST_F(WineSerialTest, NoAnswerAtTheOtherRates) {
    for (engine e : {engine::blocking, engine::async}) {
        SCOPED_TRACE(e == engine::blocking ? "blocking" : "async");
        const auto start = clock_type::now();
        // 9600 is there twice on purpose: three reads of 200 ms take about 600 ms, so the lower
        // limit of 550 ms would catch an engine that skips the repeated rate, which would take
        // only about 400 ms.
        auto outcome = probe(e, port_, config({9600, 38400, 9600}, 200ms));
        const auto took = clock_type::now() - start;
        ASSERT_TRUE(outcome.ok()) << outcome.error();
        EXPECT_FALSE(outcome->has_value());
        // Each rate waits out its read time, and no more than that by much.
        EXPECT_GE(took, 550ms);
        EXPECT_LT(took, 5s);
    }
}

TEST_F(WineSerialTest, ZeroTimeoutEndsAtOnce) {
    // Every read returns at once, so the answer, which comes after the command, is missed;
    // the command itself still goes out (the instrument's answer is left in the port).
    for (engine e : {engine::blocking, engine::async}) {
        SCOPED_TRACE(e == engine::blocking ? "blocking" : "async");
        const auto start = clock_type::now();
        // No claim is made here about a match: only that a zero read time is not an error and does
        // not turn into a long or endless wait.
        auto outcome = probe(e, port_, config({answer_rate_, answer_rate_}, 0ms));
        ASSERT_TRUE(outcome.ok()) << outcome.error();
        EXPECT_LT(clock_type::now() - start, 2s);
    }
}

TEST_F(WineSerialTest, ReadingEndsWithTheAnswerNotTheTimeout) {
    // A long read time: the blocking probe ends 50 ms after the burst, the asynchronous
    // one at the terminator. Either way the read returned at the first bytes.
    for (engine e : {engine::blocking, engine::async}) {
        SCOPED_TRACE(e == engine::blocking ? "blocking" : "async");
        auto cfg = config({answer_rate_}, 6s);
        cfg->response_terminator = std::make_shared<const byte_string>(byte_string{'\r', '\n'});
        // Without a terminator the blocking probe can only tell the end of the answer by the
        // silence after it.
        if (e == engine::blocking) cfg->response_terminator.reset();
        const auto start = clock_type::now();
        auto outcome = probe(e, port_, cfg);
        ASSERT_TRUE(outcome.ok()) << outcome.error();
        EXPECT_TRUE(outcome->has_value());
        // Half of the 6 s read time, so a read that waits for its full timeout fails even though
        // it has the answer.
        EXPECT_LT(clock_type::now() - start, 3s);
    }
}

TEST_F(WineSerialTest, MissingPortFailsCleanly) {
    // A COM number with no device, a name that already carries the device prefix, and a name that
    // is no COM port. The error must repeat each one as the caller wrote it.
    for (std::string name : {"COM199", "\\\\.\\COM198", "NOSUCHPORT"}) {
        SCOPED_TRACE(name);
        const auto start = clock_type::now();
        auto s = settings(9600);
        s.port_name = name;
        auto missing = serial_port::open(s);
        ASSERT_FALSE(missing.ok());
        EXPECT_NE(missing.error().find(name), std::string::npos) << missing.error();
        EXPECT_NE(missing.error().find("cannot open"), std::string::npos) << missing.error();
        asio::io_context io;
        // The context is never run, so the failure has to come from open itself and not from a
        // later completion.
        EXPECT_FALSE(async_serial_port::open(io.get_executor(), s).ok());
        auto outcome = serial::probe_port_blocking(name, *config({9600}, 200ms));
        EXPECT_FALSE(outcome.ok());
        EXPECT_LT(clock_type::now() - start, 5s);
    }
}

TEST_F(WineSerialTest, PortHeldByAnotherHandleIsRefusedAsBusy) {
    // This handle has to stay open to the end of the test, as it is what makes the port busy for
    // the second open and for the probe.
    auto held = serial_port::open(settings(9600));
    ASSERT_TRUE(held.ok()) << held.error();
    auto second = serial_port::open(settings(9600));
    if (second.ok()) {
        GTEST_SKIP() << "this system opened " << port_
                     << " a second time although the first handle has share mode 0 (Wine "
                        "does not enforce sharing on serial devices)";
    }
    EXPECT_NE(second.error().find(port_), std::string::npos) << second.error();
    // A busy port must come back as an error; an empty success would read as "no device answered".
    auto outcome = serial::probe_port_blocking(port_, *config({answer_rate_}, 200ms));
    EXPECT_FALSE(outcome.ok());
}

TEST_F(WineSerialTest, ClosingGivesTheLineSettingsBack) {
    // Widening char by char is enough for the ASCII letters and digits of a COM name. The prefix
    // is needed for COM10 and above, which CreateFile does not open by the bare name.
    const std::wstring path = L"\\\\.\\" + std::wstring(port_.begin(), port_.end());
    // Reads the settings through a short-lived handle of its own with share mode 0, so it must be
    // called only while no serial_port has the port open: before the block below and after it.
    auto line_state = [&]() -> std::optional<DCB> {
        HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        if (h == INVALID_HANDLE_VALUE) return std::nullopt;
        DCB d{};
        // GetCommState requires the structure's size to be filled in before the call.
        d.DCBlength = sizeof d;
        const BOOL ok = ::GetCommState(h, &d);
        ::CloseHandle(h);
        return ok ? std::optional(d) : std::nullopt;
    };
    const auto before = line_state();
    ASSERT_TRUE(before.has_value());
    // Has to differ from the rate found, or a port that restores nothing would pass: 9600 found
    // gives 57600, and 57600 found gives 4800.
    const std::uint32_t other_rate = before->BaudRate == 57600 ? 4800 : 57600;
    {
        auto s = settings(other_rate);
        s.data_bits = 7;
        s.parity = serial_parity::odd;
        auto port = serial_port::open(s);
        ASSERT_TRUE(port.ok()) << port.error();
        EXPECT_EQ(port->rate(), other_rate);
        // A second change while the port is open: closing must go back to the state from before
        // the open, not just undo the latest rate.
        EXPECT_TRUE(port->set_rate(answer_rate_));
        EXPECT_EQ(port->rate(), answer_rate_);
        EXPECT_TRUE(port->discard_input());
    }
    const auto after = line_state();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->BaudRate, before->BaudRate);
    EXPECT_EQ(after->ByteSize, before->ByteSize);
    EXPECT_EQ(after->Parity, before->Parity);
}

TEST_F(WineSerialTest, BlockingReadEndsByDataTimeOrInterrupt) {
    // Declared before the port, so it is destroyed after it; the port was opened with its address.
    wait_interrupt interrupt;
    auto opened = serial_port::open(settings(answer_rate_), &interrupt);
    ASSERT_TRUE(opened.ok()) << opened.error();
    serial_port& port = opened.value();
    std::array<std::uint8_t, 64> buf{};
    std::size_t got = 0;

    const byte_string command{'*', 'I', 'D', 'N', '?'};
    ASSERT_TRUE(port.write_all(command, 2s));
    ASSERT_EQ(port.read(buf, 5s, got), serial_port::io_status::ok);
    EXPECT_GE(got, 1u);
    // Takes in the rest of the answer until 200 ms pass in silence. Bytes still on their way would
    // otherwise end the next read with data instead of a timeout.
    while (port.read(std::span(buf).first(64), 200ms, got) == serial_port::io_status::ok) {
    }

    auto start = clock_type::now();
    EXPECT_EQ(port.read(buf, 150ms, got), serial_port::io_status::timeout);
    EXPECT_EQ(got, 0u);
    // 10 ms less than was asked for, to allow for coarse timers.
    EXPECT_GE(clock_type::now() - start, 140ms);
    EXPECT_LT(clock_type::now() - start, 3s);

    start = clock_type::now();
    // The pause lets the read below start waiting first, so the interrupt has to end a wait
    // already under way. The checks up to the join are EXPECT, because returning early would
    // destroy a joinable std::thread, which terminates the program.
    std::thread raiser([&] {
        std::this_thread::sleep_for(50ms);
        interrupt.raise();
    });
    EXPECT_EQ(port.read(buf, 20s, got), serial_port::io_status::interrupted);
    raiser.join();
    EXPECT_LT(clock_type::now() - start, 5s);
    // Raised once, it stays raised: later waits end at once.
    start = clock_type::now();
    EXPECT_EQ(port.read(buf, 20s, got), serial_port::io_status::interrupted);
    // The same interrupt ends writes as well: a write with a 20 s limit fails at once.
    EXPECT_FALSE(port.write_all(command, 20s));
    EXPECT_LT(clock_type::now() - start, 1s);
}

// Each asynchronous probe runs on a context of its own here, whose timer thread the
// probe's time limit starts: the thread must end with the context. One left over once
// corrupted the memory of the probes that came after it (see io_context_test.cpp).
TEST_F(WineSerialTest, AsynchronousProbeLeavesNoThreadBehind) {
    auto cfg = config({answer_rate_}, 2s);
    cfg->response_terminator = std::make_shared<const byte_string>(byte_string{'\r', '\n'});
    // Counts a probe without an answer as a failed run, so a silent instrument gives an empty
    // result below and is not mistaken for "no threads left".
    const auto run_one = [&] {
        auto outcome = probe(engine::async, port_, cfg);
        return outcome.ok() && outcome->has_value();
    };
    constexpr int probes = 4;
    const auto start = clock_type::now();
    // Runs five probes in all: one before the baseline is taken, then the four that are counted.
    const auto left = test::threads_left_over(run_one, probes);
    ASSERT_TRUE(left.has_value()) << "a probe found no answer, or the threads could not be counted";
    EXPECT_EQ(*left, 0) << *left << " threads outlived the contexts of " << probes << " probes";
    EXPECT_LT(clock_type::now() - start, 15s);
}

// What ends the pending read: bytes arriving, cancel() on the port, or cancellation of the
// coroutine that awaits it.
enum class ending { data, cancel, coroutine_cancelled };

// Takes over the serial fixture's SetUp, so these tests skip without the two variables too.
class WineAsyncSerialTest : public WineSerialTest, public ::testing::WithParamInterface<ending> {};

TEST_P(WineAsyncSerialTest, PendingReadEnds) {
    asio::io_context io;
    auto opened = async_serial_port::open(io.get_executor(), settings(answer_rate_));
    ASSERT_TRUE(opened.ok()) << opened.error();
    async_serial_port& port = opened.value();
    // An earlier test may have left an answer in the port. It would complete the read at once, and
    // the two cancelling cases would then see data instead of an abort.
    ASSERT_TRUE(port.discard_input());

    std::error_code ec;
    // A value no case expects, so the check for 0 after a cancellation shows that the read wrote
    // its result.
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

    std::error_code write_ec;
    // The delay lets the read become pending first; each ending then acts on a wait in progress.
    asio::steady_timer later(io, 100ms);
    later.async_wait([&](std::error_code) {
        switch (GetParam()) {
            case ending::data:
                // The write runs as a second coroutine while the first still waits in its read, so
                // this case also covers a read and a write pending on one port together.
                asio::co_spawn(
                    io,
                    [&]() -> awaitable<void> {
                        static const byte_string command{'*', 'I', 'D', 'N', '?'};
                        co_await port.write_all(command, write_ec);
                    },
                    asio::detached);
                break;
            case ending::cancel: port.cancel(); break;
            case ending::coroutine_cancelled: signal.emit(asio::cancellation_type::terminal); break;
        }
    });
    const auto start = clock_type::now();
    io.run_for(5s);
    if (!done) {
        // The read still owns the buffer: end it before the test lets go of both.
        port.cancel();
        // Cancelling only requests the end; the context has to run again for the read to complete
        // and release the buffer.
        io.run_for(2s);
        FAIL() << "the read did not end";
    }
    EXPECT_LT(clock_type::now() - start, 4s);
    if (GetParam() == ending::data) {
        EXPECT_FALSE(write_ec) << write_ec.message();
        EXPECT_FALSE(ec) << ec.message();
        // One read may return only part of the answer, so a single byte is enough; it must be the
        // first one of "SIM,".
        ASSERT_GE(got, 1u);
        EXPECT_EQ(buf[0], 'S');
    } else {
        EXPECT_EQ(ec, asio::error::operation_aborted) << ec.message();
        EXPECT_EQ(got, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Endings, WineAsyncSerialTest,
                         ::testing::Values(ending::data, ending::cancel,
                                           ending::coroutine_cancelled));

}  // namespace
}  // namespace tessul
