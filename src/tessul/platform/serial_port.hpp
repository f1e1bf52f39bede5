// Serial ports: the line settings, and one open port for blocking or for asynchronous I/O.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <system_error>

#include "tessul/core/async.hpp"
#include "tessul/core/result.hpp"
#include "tessul/platform/wait_interrupt.hpp"

namespace tessul {

enum class serial_parity { none, odd, even };
enum class serial_flow_control { none, software, hardware };

// Everything needed to open one port at one rate.
struct serial_port_settings {
    std::string port_name;
    std::uint32_t rate = 0;
    std::uint8_t data_bits = 8;  // 5..8
    serial_parity parity = serial_parity::none;
    std::uint8_t stop_bits = 1;  // 1 or 2
    serial_flow_control flow_control = serial_flow_control::none;
    std::chrono::nanoseconds read_timeout{0};
};

// What both kinds of port do the same way.
//
// A port another program uses is never touched: opening fails as busy, before
// anything is written or configured, when the system says another program holds it
// (on Linux: a live process's UUCP lock file, exclusive mode, or another descriptor's
// flock). While open, the port is held exclusively where the system allows it, and
// closing gives it back as it found it. Raw mode: no echo, no line editing, no
// translation. Opening fails with the system's text (busy, missing, refused).

// One port opened for blocking I/O, for a thread of its own: each wait is bounded by
// the time given to it, and by an optional wait_interrupt.
class serial_port {
public:
    // `interrupt`, if given, must outlive the port: raising it ends every wait of
    // read() and write_all() at once.
    static result<serial_port, std::string> open(const serial_port_settings& settings,
                                                 const wait_interrupt* interrupt = nullptr);

    serial_port(serial_port&& other) noexcept;
    serial_port& operator=(serial_port&& other) noexcept;
    ~serial_port();

    [[nodiscard]] std::uint32_t rate() const noexcept;
    // Sets a new line rate for input and output alike, other settings untouched.
    bool set_rate(std::uint32_t rate) noexcept;
    // Drops input received but not yet read.
    bool discard_input() noexcept;

    enum class io_status { ok, timeout, closed, failed, interrupted };
    // Waits at most `wait` for the first byte, then reads up to into.size() bytes.
    io_status read(std::span<std::uint8_t> into, std::chrono::nanoseconds wait,
                   std::size_t& got) noexcept;
    // Writes every byte, waiting at most `wait` each time the port is not ready.
    bool write_all(std::span<const std::uint8_t> data, std::chrono::nanoseconds wait) noexcept;

    // Gives the port back (also done by the destructor).
    void close() noexcept;

private:
    struct impl;  // the system's open port
    explicit serial_port(std::unique_ptr<impl> port) noexcept;
    std::unique_ptr<impl> impl_;
};

// One port opened for asynchronous I/O on an executor: reads and writes suspend the
// calling coroutine, never a thread. Each operation takes the cancellation of the
// coroutine that awaits it, and cancel() ends the pending ones too: either way the
// operation ends at once with asio::error::operation_aborted and the bytes it moved.
//
// Threads: used from the executor given at open (a strand or one thread) only.
class async_serial_port {
public:
    static result<async_serial_port, std::string> open(const executor& ex,
                                                       const serial_port_settings& settings);

    async_serial_port(async_serial_port&& other) noexcept;
    async_serial_port& operator=(async_serial_port&& other) noexcept;
    ~async_serial_port();

    [[nodiscard]] std::uint32_t rate() const noexcept;
    // As serial_port's.
    bool set_rate(std::uint32_t rate) noexcept;
    bool discard_input() noexcept;

    // Between 1 and into.size() bytes once any are there; 0 with `ec` set when the
    // read fails, and with asio::error::eof at the end of the stream.
    awaitable<std::size_t> read_some(std::span<std::uint8_t> into, std::error_code& ec);
    // Every byte, or fewer with `ec` set.
    awaitable<std::size_t> write_all(std::span<const std::uint8_t> data, std::error_code& ec);
    // Ends the pending read and write with operation_aborted.
    void cancel() noexcept;

private:
    struct impl;  // the system's open port, watched by the executor's reactor
    explicit async_serial_port(std::unique_ptr<impl> port) noexcept;
    std::unique_ptr<impl> impl_;
};

}  // namespace tessul
