// Serial ports on Linux: UUCP lock files, TIOCEXCL and flock, termios; poll-timed
// blocking I/O, and Asio's reactor for the asynchronous port.
#include "tessul/platform/serial_port.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

#include "tessul/platform/linux/serial_parse.hpp"
#include "tessul/platform/linux/termios2.hpp"
#include "tessul/platform/linux/unique_fd.hpp"
#include "tessul/platform/linux/wait_interrupt_native.hpp"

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

// Standard rates through the B* table, any other through termios2. The input rate
// field (CIBAUD) is cleared every time, which makes the input rate the output rate:
// cfsetispeed() alone leaves a custom input rate set earlier (BOTHER) in place, and
// the line would go on receiving at that rate.
bool apply_rate(int fd, termios& tio, std::uint32_t rate) noexcept {
    tio.c_cflag &= ~CIBAUD;
    const speed_t speed = standard_speed(rate);
    if (speed == B0) {
        if (tcsetattr(fd, TCSANOW, &tio) != 0) return false;
        return linux_detail::set_custom_rate(fd, rate);
    }
    if (cfsetospeed(&tio, speed) != 0) return false;
    return tcsetattr(fd, TCSANOW, &tio) == 0;
}

int poll_ms(std::chrono::nanoseconds wait) noexcept {
    if (wait <= std::chrono::nanoseconds::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

// The names a UUCP lock of this port may have: LCK.. and the node's base name (as
// most terminal programs write it) or its path below /dev with '/' written as '_'
// (as lockdev writes it), for the name as given and for the node a link leads to.
std::vector<std::string> lock_file_names(const std::string& port_name) {
    std::vector<std::string> paths{port_name};
    char resolved[PATH_MAX];
    if (realpath(port_name.c_str(), resolved) != nullptr && port_name != resolved) {
        paths.emplace_back(resolved);
    }
    std::vector<std::string> names;
    auto add = [&](std::string name) {
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) {
            names.push_back(std::move(name));
        }
    };
    for (const std::string& path : paths) {
        const auto slash = path.rfind('/');
        add(slash == std::string::npos ? path : path.substr(slash + 1));
        if (path.starts_with("/dev/")) {
            std::string below = path.substr(5);
            std::replace(below.begin(), below.end(), '/', '_');
            add(std::move(below));
        }
    }
    return names;
}

// The pid of a live process that holds a UUCP lock file of the port, or 0. A lock
// whose process is gone is stale: it is ignored, and left where it is.
pid_t lock_holder(const std::string& port_name) {
    for (const char* dir : {"/run/lock", "/var/lock"}) {
        for (const std::string& name : lock_file_names(port_name)) {
            const std::string path = std::string(dir) + "/LCK.." + name;
            constexpr int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
            const unique_fd fd(::open(path.c_str(), flags));
            if (!fd) continue;
            char buf[64];
            const ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n <= 0) continue;
            const auto pid = parse_lock_pid(std::string_view(buf, static_cast<std::size_t>(n)));
            if (pid && (kill(*pid, 0) == 0 || errno == EPERM)) return *pid;
        }
    }
    return 0;
}

}  // namespace

std::optional<pid_t> parse_lock_pid(std::string_view content) {
    // HDB UUCP: "%10d\n"; some writers leave out the padding or the newline.
    const auto first = content.find_first_not_of(' ');
    const auto last = content.find_last_not_of(" \n");
    if (first != std::string_view::npos && last != std::string_view::npos && first <= last) {
        const std::string_view digits = content.substr(first, last - first + 1);
        const char* const stop = digits.data() + digits.size();
        if (std::all_of(digits.begin(), digits.end(),
                        [](char c) { return c >= '0' && c <= '9'; })) {
            pid_t pid = 0;
            const auto [end, ec] = std::from_chars(digits.data(), stop, pid);
            if (ec == std::errc{} && end == stop && pid > 0) return pid;
            return std::nullopt;
        }
    }
    // Old UUCP: the pid as a binary int.
    if (content.size() == sizeof(int)) {
        int pid = 0;
        std::memcpy(&pid, content.data(), sizeof pid);
        if (pid > 0) return static_cast<pid_t>(pid);
    }
    return std::nullopt;
}

// The open descriptor of a port, which both kinds of port hold, and what closing it
// must undo. The descriptor is non-blocking: the blocking port waits with poll.
struct serial_line {
    unique_fd fd;
    std::uint32_t rate = 0;
    bool exclusive_set = false;  // exclusive mode was set here
    bool owned = false;          // the checks passed: the port is this one's to use
    std::string path;            // as opened, to clear exclusive mode after a hang-up

    serial_line() = default;
    serial_line(const serial_line&) = delete;
    serial_line& operator=(const serial_line&) = delete;
    ~serial_line() { close(); }

    [[nodiscard]] int get() const noexcept { return fd.get(); }

    bool set_rate(std::uint32_t new_rate) noexcept {
        termios tio;
        if (tcgetattr(get(), &tio) != 0 || !apply_rate(get(), tio, new_rate)) return false;
        rate = new_rate;
        return true;
    }

    bool discard_input() noexcept { return tcflush(get(), TCIFLUSH) == 0; }

    // Clears the exclusive mode it set, and closes.
    void close() noexcept {
        if (!fd) return;
        if (exclusive_set && ioctl(get(), TIOCNXCL) != 0 && errno == EIO) {
            // The line was hung up: this descriptor can no longer change the tty, which
            // stays exclusive for as long as anyone else has it open. Clear the mode
            // through a fresh descriptor of the same device (root may open it; others
            // cannot, and the kernel clears the mode at the tty's last close).
            struct stat before{}, after{};
            constexpr int flags = O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
            const unique_fd again(fstat(get(), &before) == 0 ? ::open(path.c_str(), flags) : -1);
            if (again && fstat(again.get(), &after) == 0 && after.st_rdev == before.st_rdev) {
                ioctl(again.get(), TIOCNXCL);
            }
        }
        // Output not yet sent is dropped: a line stalled by flow control would otherwise
        // hold the close (and the port) for the driver's closing wait, up to 30 s. Only
        // on a port of ours: the output queue is the tty's, shared with every holder.
        if (owned) tcflush(get(), TCOFLUSH);
        fd.reset();  // also drops the flock
        exclusive_set = false;
        owned = false;
    }
};

namespace {

// Opens s.port_name with O_NOCTTY | O_NONBLOCK | O_CLOEXEC, raw mode and the settings'
// rate and framing; `line` is closed again on failure.
result<bool, std::string> open_line(serial_line& line, const serial_port_settings& s) {
    auto fail = [&](const char* what) {
        return failure{s.port_name + ": " + what + ": " + std::strerror(errno)};
    };
    // A port in another program's hands is left exactly as it is: nothing written,
    // no setting changed, no flag cleared.
    if (const pid_t holder = lock_holder(s.port_name)) {
        errno = EBUSY;
        return failure{s.port_name + ": locked by process " + std::to_string(holder) + ": " +
                       std::strerror(errno)};
    }
    line.path = s.port_name;
    line.fd.reset(::open(s.port_name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!line.fd) return fail("cannot open");
    // Root opens a port in exclusive mode all the same; the mode still says it is taken.
    int exclusive = 0;
    if (ioctl(line.get(), TIOCGEXCL, &exclusive) == 0 && exclusive != 0) {
        errno = EBUSY;
        return fail("in exclusive use");
    }
    if (flock(line.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) errno = EBUSY;
        return fail("cannot lock");
    }
    line.owned = true;
    // Best effort: not every tty supports it.
    line.exclusive_set = ioctl(line.get(), TIOCEXCL) == 0;

    termios tio;
    if (tcgetattr(line.get(), &tio) != 0) return fail("not a terminal");
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~CSIZE;
    tio.c_cflag |= s.data_bits == 5 ? CS5 : s.data_bits == 6 ? CS6 : s.data_bits == 7 ? CS7 : CS8;
    tio.c_cflag &= ~(PARENB | PARODD);
    if (s.parity == serial_parity::even) tio.c_cflag |= PARENB;
    if (s.parity == serial_parity::odd) tio.c_cflag |= PARENB | PARODD;
    if (s.stop_bits == 2) {
        tio.c_cflag |= CSTOPB;
    } else {
        tio.c_cflag &= ~CSTOPB;
    }
    tio.c_cflag &= ~CRTSCTS;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    if (s.flow_control == serial_flow_control::hardware) tio.c_cflag |= CRTSCTS;
    if (s.flow_control == serial_flow_control::software) tio.c_iflag |= IXON | IXOFF;
    // VMIN 1: with O_NONBLOCK an empty port reads as EAGAIN rather than as end of file.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (!apply_rate(line.get(), tio, s.rate)) return fail("cannot configure");
    line.rate = s.rate;
    return true;
}

}  // namespace

// The blocking port: the line, and the interrupt its waits watch.
struct serial_port::impl {
    serial_line line;
    const wait_interrupt* interrupt = nullptr;

    // Polls the port for `events` and the interrupt; returns poll's count, 0 on
    // time-out, -1 on failure, -2 when interrupted.
    int wait_ready(short events, std::chrono::nanoseconds wait) noexcept {
        pollfd p[2] = {{line.get(), events, 0}, {wait_interrupt_fd(interrupt), POLLIN, 0}};
        const nfds_t count = p[1].fd >= 0 ? 2 : 1;
        wait = std::min<std::chrono::nanoseconds>(wait, std::chrono::hours(24 * 365 * 30));
        const auto until = std::chrono::steady_clock::now() + wait;
        for (;;) {
            const int ready = ::poll(p, count, poll_ms(until - std::chrono::steady_clock::now()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready > 0 && count == 2 && p[1].revents != 0) return -2;
            return ready;
        }
    }
};

serial_port::serial_port(std::unique_ptr<impl> port) noexcept : impl_(std::move(port)) {}
serial_port::serial_port(serial_port&&) noexcept = default;
serial_port& serial_port::operator=(serial_port&&) noexcept = default;
serial_port::~serial_port() = default;

result<serial_port, std::string> serial_port::open(const serial_port_settings& s,
                                                   const wait_interrupt* interrupt) {
    auto port = std::make_unique<impl>();
    port->interrupt = interrupt;
    auto opened = open_line(port->line, s);
    if (!opened) return failure{std::move(opened.error())};
    return serial_port(std::move(port));
}

std::uint32_t serial_port::rate() const noexcept { return impl_->line.rate; }
bool serial_port::set_rate(std::uint32_t rate) noexcept { return impl_->line.set_rate(rate); }
bool serial_port::discard_input() noexcept { return impl_->line.discard_input(); }

serial_port::io_status serial_port::read(std::span<std::uint8_t> into,
                                         std::chrono::nanoseconds wait, std::size_t& got) noexcept {
    got = 0;
    const int ready = impl_->wait_ready(POLLIN, wait);
    if (ready == -2) return io_status::interrupted;
    if (ready < 0) return io_status::failed;
    if (ready == 0) return io_status::timeout;
    const ssize_t n = ::read(impl_->line.get(), into.data(), into.size());
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return io_status::timeout;
        return io_status::failed;
    }
    if (n == 0) return io_status::closed;
    got = static_cast<std::size_t>(n);
    return io_status::ok;
}

bool serial_port::write_all(std::span<const std::uint8_t> data,
                            std::chrono::nanoseconds wait) noexcept {
    while (!data.empty()) {
        const ssize_t n = ::write(impl_->line.get(), data.data(), data.size());
        if (n > 0) {
            data = data.subspan(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return false;
        if (impl_->wait_ready(POLLOUT, wait) <= 0) return false;
    }
    return true;
}

void serial_port::close() noexcept {
    if (impl_) impl_->line.close();
}

// The asynchronous port: the line, watched by the reactor. The stream never owns the
// descriptor; it is released before the line closes it.
struct async_serial_port::impl {
    serial_line line;
    asio::posix::stream_descriptor stream;

    explicit impl(const asio::any_io_executor& ex) : stream(ex) {}
    ~impl() {
        std::error_code ignored;  // the throwing forms would end a runtime thread
        stream.cancel(ignored);
        stream.release();
    }
};

async_serial_port::async_serial_port(std::unique_ptr<impl> port) noexcept
    : impl_(std::move(port)) {}
async_serial_port::async_serial_port(async_serial_port&&) noexcept = default;
async_serial_port& async_serial_port::operator=(async_serial_port&&) noexcept = default;
async_serial_port::~async_serial_port() = default;

result<async_serial_port, std::string> async_serial_port::open(const executor& ex,
                                                               const serial_port_settings& s) {
    auto port = std::make_unique<impl>(ex);
    auto opened = open_line(port->line, s);
    if (!opened) return failure{std::move(opened.error())};
    std::error_code ec;
    port->stream.assign(port->line.get(), ec);
    if (ec) return failure{s.port_name + ": cannot watch: " + ec.message()};
    return async_serial_port(std::move(port));
}

std::uint32_t async_serial_port::rate() const noexcept { return impl_->line.rate; }
bool async_serial_port::set_rate(std::uint32_t rate) noexcept { return impl_->line.set_rate(rate); }
bool async_serial_port::discard_input() noexcept { return impl_->line.discard_input(); }

asio::awaitable<std::size_t> async_serial_port::read_some(std::span<std::uint8_t> into,
                                                          std::error_code& ec) {
    ec.clear();
    co_return co_await impl_->stream.async_read_some(asio::buffer(into.data(), into.size()),
                                                     asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<std::size_t> async_serial_port::write_all(std::span<const std::uint8_t> data,
                                                          std::error_code& ec) {
    ec.clear();
    co_return co_await asio::async_write(impl_->stream, asio::buffer(data.data(), data.size()),
                                         asio::redirect_error(asio::use_awaitable, ec));
}

void async_serial_port::cancel() noexcept {
    std::error_code ignored;
    impl_->stream.cancel(ignored);
}

}  // namespace tessul
