// One open serial port: raw line settings, any 32-bit rate, locking, timed I/O.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "tessul/core/result.hpp"
#include "tessul/platform/wait_interrupt.hpp"
#include "tessul/serial/config.hpp"

namespace tessul {

// Owns the descriptor of an open port. A port another program uses is never touched:
// opening fails as busy, before anything is written or configured, when a live
// process holds the port's UUCP lock file (LCK..<name> in /var/lock or /run/lock),
// when the port is already in exclusive mode (TIOCEXCL, which root could otherwise
// open through), or when another descriptor holds its flock. While open, the port
// holds an exclusive flock and, when the tty allows it, exclusive mode; closing
// clears exclusive mode only if this port set it (also after the line was hung up).
// The descriptor is non-blocking; the timed read and write below wait with poll.
class serial_port {
public:
    serial_port() = default;
    serial_port(serial_port&& other) noexcept;
    serial_port& operator=(serial_port&& other) noexcept;
    ~serial_port() { close(); }

    // Opens settings.port_name with O_NOCTTY | O_NONBLOCK | O_CLOEXEC, raw mode and the
    // settings' rate and framing. Fails with the system's text (busy, missing, refused).
    // `interrupt`, if given, must outlive the port: raising it ends every wait of
    // read() and write_all() at once.
    static result<serial_port, std::string> open(const serial::port_settings& settings,
                                                 const wait_interrupt* interrupt = nullptr);

    [[nodiscard]] int fd() const noexcept { return fd_; }
    [[nodiscard]] std::uint32_t rate() const noexcept { return rate_; }

    // Sets a new line rate for input and output alike, other settings untouched.
    bool set_rate(std::uint32_t rate) noexcept;
    // Drops input received but not yet read.
    bool discard_input() noexcept;

    enum class io_status { ok, timeout, closed, failed, interrupted };
    // Waits at most `wait` for the first byte, then reads up to size bytes.
    io_status read(std::uint8_t* out, std::size_t size, std::chrono::nanoseconds wait,
                   std::size_t& got) noexcept;
    // Writes every byte, waiting at most `wait` each time the port is not ready.
    bool write_all(const std::uint8_t* data, std::size_t size, std::chrono::nanoseconds wait) noexcept;

    // Clears the exclusive mode it set, and closes (also done by the destructor).
    void close() noexcept;

private:
    // Polls the port for `events` and the interrupt; returns poll's count, 0 on time-out,
    // -1 on failure, -2 when interrupted.
    int wait_ready(short events, std::chrono::nanoseconds wait) noexcept;

    int fd_ = -1;
    std::uint32_t rate_ = 0;
    bool exclusive_set_ = false;  // exclusive mode was set here
    bool owned_ = false;          // the checks passed: the port is this one's to use
    const wait_interrupt* interrupt_ = nullptr;
    std::string path_;  // as opened, to clear exclusive mode after a hang-up
};

}  // namespace tessul
