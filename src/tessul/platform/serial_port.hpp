// One open serial port: raw line settings, any 32-bit rate, locking, timed I/O.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "tessul/core/result.hpp"
#include "tessul/serial/config.hpp"

namespace tessul {

// Owns the descriptor of an open port. Opening takes the lock serial tools use: an
// exclusive flock (a port another program has locked counts as busy and is never
// written to) and TIOCEXCL while the port is open. The descriptor is non-blocking;
// the timed read and write below wait with poll.
class serial_port {
public:
    serial_port() = default;
    serial_port(serial_port&& other) noexcept;
    serial_port& operator=(serial_port&& other) noexcept;
    ~serial_port() { close(); }

    // Opens settings.port_name with O_NOCTTY | O_NONBLOCK | O_CLOEXEC, raw mode and the
    // settings' rate and framing. Fails with the system's text (busy, missing, refused).
    static result<serial_port, std::string> open(const serial::port_settings& settings);

    [[nodiscard]] int fd() const noexcept { return fd_; }
    [[nodiscard]] std::uint32_t rate() const noexcept { return rate_; }

    // Sets a new line rate, other settings untouched.
    bool set_rate(std::uint32_t rate) noexcept;
    // Drops input received but not yet read.
    bool discard_input() noexcept;

    enum class io_status { ok, timeout, closed, failed };
    // Waits at most `wait` for the first byte, then reads up to size bytes.
    io_status read(std::uint8_t* out, std::size_t size, std::chrono::nanoseconds wait,
                   std::size_t& got) noexcept;
    // Writes every byte, waiting at most `wait` each time the port is not ready.
    bool write_all(const std::uint8_t* data, std::size_t size, std::chrono::nanoseconds wait) noexcept;

    // Releases the exclusive mode and closes (also done by the destructor).
    void close() noexcept;

private:
    int fd_ = -1;
    std::uint32_t rate_ = 0;
};

}  // namespace tessul
