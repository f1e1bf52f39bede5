// One open serial port on Linux: termios, flock and TIOCEXCL, poll-timed I/O.
#include "tessul/platform/serial_port.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "tessul/platform/linux/termios2.hpp"

namespace tessul {
namespace {

speed_t standard_speed(std::uint32_t rate) noexcept {
    switch (rate) {
        case 50: return B50;
        case 75: return B75;
        case 110: return B110;
        case 134: return B134;
        case 150: return B150;
        case 200: return B200;
        case 300: return B300;
        case 600: return B600;
        case 1200: return B1200;
        case 1800: return B1800;
        case 2400: return B2400;
        case 4800: return B4800;
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        case 115200: return B115200;
        case 230400: return B230400;
        case 460800: return B460800;
        case 500000: return B500000;
        case 576000: return B576000;
        case 921600: return B921600;
        case 1000000: return B1000000;
        case 1152000: return B1152000;
        case 1500000: return B1500000;
        case 2000000: return B2000000;
        case 2500000: return B2500000;
        case 3000000: return B3000000;
        case 3500000: return B3500000;
        case 4000000: return B4000000;
        default: return B0;  // not in the table
    }
}

// Standard rates through the B* table, any other through termios2.
bool apply_rate(int fd, termios& tio, std::uint32_t rate) noexcept {
    const speed_t speed = standard_speed(rate);
    if (speed == B0) {
        if (tcsetattr(fd, TCSANOW, &tio) != 0) return false;
        return linux_detail::set_custom_rate(fd, rate);
    }
    if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0) return false;
    return tcsetattr(fd, TCSANOW, &tio) == 0;
}

int poll_ms(std::chrono::nanoseconds wait) noexcept {
    if (wait <= std::chrono::nanoseconds::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

}  // namespace

serial_port::serial_port(serial_port&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), rate_(other.rate_) {}

serial_port& serial_port::operator=(serial_port&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        rate_ = other.rate_;
    }
    return *this;
}

result<serial_port, std::string> serial_port::open(const serial::port_settings& s) {
    auto fail = [&](const char* what) {
        return failure{s.port_name + ": " + what + ": " + std::strerror(errno)};
    };
    serial_port port;
    port.fd_ = ::open(s.port_name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (port.fd_ < 0) return fail("cannot open");
    // Another program holding the port's lock means it is in use: never touch it.
    if (flock(port.fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) errno = EBUSY;
        return fail("cannot lock");
    }
    ioctl(port.fd_, TIOCEXCL);  // best effort; not every tty supports it

    termios tio;
    if (tcgetattr(port.fd_, &tio) != 0) return fail("not a terminal");
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~CSIZE;
    tio.c_cflag |= s.data_bits == 5 ? CS5 : s.data_bits == 6 ? CS6 : s.data_bits == 7 ? CS7 : CS8;
    tio.c_cflag &= ~(PARENB | PARODD);
    if (s.parity == serial::parity::even) tio.c_cflag |= PARENB;
    if (s.parity == serial::parity::odd) tio.c_cflag |= PARENB | PARODD;
    if (s.stop_bits == 2) {
        tio.c_cflag |= CSTOPB;
    } else {
        tio.c_cflag &= ~CSTOPB;
    }
    tio.c_cflag &= ~CRTSCTS;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    if (s.flow_control == serial::flow_control::hardware) tio.c_cflag |= CRTSCTS;
    if (s.flow_control == serial::flow_control::software) tio.c_iflag |= IXON | IXOFF;
    // VMIN 1: with O_NONBLOCK an empty port reads as EAGAIN rather than as end of file.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (!apply_rate(port.fd_, tio, s.rate)) return fail("cannot configure");
    port.rate_ = s.rate;
    return port;
}

bool serial_port::set_rate(std::uint32_t rate) noexcept {
    termios tio;
    if (tcgetattr(fd_, &tio) != 0 || !apply_rate(fd_, tio, rate)) return false;
    rate_ = rate;
    return true;
}

bool serial_port::discard_input() noexcept { return tcflush(fd_, TCIFLUSH) == 0; }

serial_port::io_status serial_port::read(std::uint8_t* out, std::size_t size,
                                         std::chrono::nanoseconds wait,
                                         std::size_t& got) noexcept {
    got = 0;
    pollfd p{fd_, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, poll_ms(wait));
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return io_status::failed;
    if (ready == 0) return io_status::timeout;
    const ssize_t n = ::read(fd_, out, size);
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return io_status::timeout;
        return io_status::failed;
    }
    if (n == 0) return io_status::closed;
    got = static_cast<std::size_t>(n);
    return io_status::ok;
}

bool serial_port::write_all(const std::uint8_t* data, std::size_t size,
                            std::chrono::nanoseconds wait) noexcept {
    while (size > 0) {
        const ssize_t n = ::write(fd_, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return false;
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, poll_ms(wait)) <= 0) return false;
    }
    return true;
}

void serial_port::close() noexcept {
    if (fd_ < 0) return;
    ioctl(fd_, TIOCNXCL);
    ::close(fd_);  // also drops the flock
    fd_ = -1;
}

}  // namespace tessul
