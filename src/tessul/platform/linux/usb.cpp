// The USB device list from sysfs, and hot-plug notifications from the kernel's uevent
// netlink group.
//
// Devices are the entries of /sys/bus/usb/devices without a ":" (those are
// interfaces) whose uevent says DEVTYPE=usb_device, in syspath order; their ids and
// the strings the kernel cached are read from files relative to the device directory.
// This reads the same files libudev would, at a few system calls per device where
// libudev spends a few hundred resolving paths.
//
// The notifications are read from the netlink socket directly rather than through a
// libudev monitor: libudev's "udev" source only works while a udev daemon runs (not
// in containers), and its "kernel" source drops every message not sent by the kernel
// itself. Reading the kernel group works with and without a daemon; messages are
// taken only from senders with root credentials.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "tessul/core/number.hpp"
#include "tessul/platform/linux/unique_fd.hpp"
#include "tessul/platform/linux/usb_parse.hpp"
#include "tessul/platform/linux/wait_interrupt_native.hpp"
#include "tessul/platform/usb.hpp"

namespace tessul {

std::string attribute_text(const char* data, std::size_t size) {
    std::string text(data, size);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

std::optional<usb_device_info> usb_device_from_attributes(const std::string& syspath,
                                                          const attribute_reader& read_attr) {
    auto uevent = read_attr("uevent");
    if (!uevent || uevent->find("DEVTYPE=usb_device") == std::string::npos) return std::nullopt;
    usb_device_info info;
    info.id = syspath;
    auto vid = read_attr("idVendor");
    auto pid = read_attr("idProduct");
    if (!vid || !pid) return std::nullopt;
    auto v = read_uint<std::uint16_t>(*vid, 16);
    auto p = read_uint<std::uint16_t>(*pid, 16);
    if (!v || !p) return std::nullopt;
    info.vendor_id = *v;
    info.product_id = *p;
    if (auto cls = read_attr("bDeviceClass"))
        info.device_class = read_uint<std::uint8_t>(*cls, 16).value_or(0);
    info.manufacturer = read_attr("manufacturer");
    info.product = read_attr("product");
    info.serial_number = read_attr("serial");
    return info;
}

uevent_fields parse_uevent(const char* data, std::size_t size) noexcept {
    uevent_fields f;
    for (std::size_t at = 0; at < size;) {
        const void* nul = std::memchr(data + at, '\0', size - at);
        const std::size_t end =
            nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - data) : size;
        const std::string_view field(data + at, end - at);
        at = end + 1;
        auto eq = field.find('=');
        if (eq == std::string_view::npos) continue;
        auto key = field.substr(0, eq), value = field.substr(eq + 1);
        if (key == "ACTION") f.action = value;
        else if (key == "DEVPATH") f.devpath = value;
        else if (key == "SUBSYSTEM") f.subsystem = value;
        else if (key == "DEVTYPE") f.devtype = value;
    }
    return f;
}

namespace {

bool out_of_descriptors(int err) { return err == EMFILE || err == ENFILE; }

// Reads a device straight from its sysfs directory: a handful of small files
// opened relative to it, where going through libudev costs a few hundred system calls
// per device resolving each path component. A directory that is gone, or not a USB
// device, gives nothing. `no_descriptor` is set (to EMFILE or ENFILE) when a file
// could not be opened for want of a descriptor: the device may be there, and what was
// read of it is partial, so nothing is given for it.
std::optional<usb_device_info> read_device_dir(const std::string& syspath, int& no_descriptor) {
    const unique_fd dir(::open(syspath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        if (out_of_descriptors(errno)) no_descriptor = errno;
        return std::nullopt;
    }
    auto info = usb_device_from_attributes(
        syspath, [&dir, &no_descriptor](const char* name) -> std::optional<std::string> {
            const unique_fd fd(::openat(dir.get(), name, O_RDONLY | O_CLOEXEC));
            if (!fd) {
                if (out_of_descriptors(errno)) no_descriptor = errno;
                return std::nullopt;
            }
            char buf[4096];
            const ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n < 0) return std::nullopt;
            return attribute_text(buf, static_cast<std::size_t>(n));
        });
    if (no_descriptor != 0) return std::nullopt;
    // sysfs gives every new device directory a new inode number.
    struct stat st;
    if (info && ::fstat(dir.get(), &st) == 0) info->instance = st.st_ino;
    return info;
}

}  // namespace

result<std::vector<usb_device_info>, std::string> list_usb_devices() {
    const std::string bus = "/sys/bus/usb/devices";
    DIR* d = opendir(bus.c_str());
    if (d == nullptr) {
        if (errno == ENOENT) return std::vector<usb_device_info>{};  // no USB support at all
        return failure{std::string("cannot list USB devices: ") + std::strerror(errno)};
    }
    std::vector<usb_device_info> out;
    int no_descriptor = 0;
    while (const dirent* e = readdir(d)) {
        const std::string_view name = e->d_name;
        if (name.starts_with('.') || name.find(':') != std::string_view::npos)
            continue;  // interfaces
        char path[PATH_MAX];
        if (realpath((bus + "/" + std::string(name)).c_str(), path) == nullptr) continue;
        if (auto info = read_device_dir(path, no_descriptor)) out.push_back(std::move(*info));
        if (no_descriptor != 0) break;
    }
    closedir(d);
    // A device that could not be read for want of a descriptor is not gone: the list
    // as a whole cannot be read, rather than being returned without it.
    if (no_descriptor != 0) {
        return failure{std::string("cannot list USB devices: ") + std::strerror(no_descriptor)};
    }
    std::sort(out.begin(), out.end(),
              [](const usb_device_info& a, const usb_device_info& b) { return a.id < b.id; });
    return out;
}

namespace {

// The kernel's uevent group, read from a non-blocking netlink socket.
class uevent_watcher final : public usb_hotplug_watcher {
public:
    explicit uevent_watcher(unique_fd fd) noexcept : fd_(std::move(fd)) {}

    std::optional<usb_event> next(std::chrono::milliseconds wait) override;
    void wake() noexcept override { wake_.raise(); }
    [[nodiscard]] bool ended() const noexcept override { return ended_; }

private:
    unique_fd fd_;
    wait_interrupt wake_;
    bool ended_ = false;
    bool overflowed_ = false;  // messages were dropped; not yet reported
};

}  // namespace

result<std::unique_ptr<usb_hotplug_watcher>, std::string> usb_hotplug_watcher::start() {
    unique_fd fd(
        ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT));
    auto failed = [] {
        return failure{std::string("cannot watch USB hot-plug events: ") + std::strerror(errno)};
    };
    if (!fd) return failed();
    const int on = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    const int size = 4 * 1024 * 1024;
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = 1;  // the kernel's uevent group
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return failed();
    return std::unique_ptr<usb_hotplug_watcher>(std::make_unique<uevent_watcher>(std::move(fd)));
}

std::optional<usb_event> uevent_watcher::next(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (bool first = true;; first = false) {
        // A stream of messages that concern no USB device (a storm of other uevents)
        // must not keep the caller past its time.
        if (!first && std::chrono::steady_clock::now() > deadline) return std::nullopt;
        // After an overflow the queue is read without waiting until it is empty.
        if (!overflowed_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p[2] = {{fd_.get(), POLLIN, 0}, {wait_interrupt_fd(&wake_), POLLIN, 0}};
            const nfds_t fds = p[1].fd >= 0 ? 2 : 1;
            const int ready =
                ::poll(p, fds, static_cast<int>(std::max<long long>(left.count(), 0)));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return std::nullopt;
            if (fds == 2 && p[1].revents != 0) return std::nullopt;
        }

        char buffer[8192];
        char control[CMSG_SPACE(sizeof(ucred))];
        iovec iov{buffer, sizeof buffer - 1};
        sockaddr_nl from{};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(fd_.get(), &msg, 0);  // the socket does not block
        if (n < 0) {
            if (errno == ENOBUFS) {
                // The kernel dropped messages for want of room, and goes on dropping
                // every message until the queue has been read empty. Once it is, the
                // caller is told to read the device list again: that list is taken
                // after the last lost message, and every change after it arrives as
                // a message again.
                overflowed_ = true;
                continue;
            }
            if (errno == EAGAIN && overflowed_) {
                overflowed_ = false;
                usb_event lost;
                lost.overflowed = true;
                return lost;
            }
            if (errno == EAGAIN || errno == EINTR) continue;
            ended_ = true;
            return std::nullopt;
        }
        const cmsghdr* c = CMSG_FIRSTHDR(&msg);
        if (c == nullptr || c->cmsg_type != SCM_CREDENTIALS) continue;
        ucred cred;
        std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
        if (cred.uid != 0) continue;  // only the kernel or a privileged sender

        // "ACTION@DEVPATH\0KEY=VALUE\0..."
        const auto [action, devpath, subsystem, devtype] =
            parse_uevent(buffer, static_cast<std::size_t>(n));
        if (subsystem != "usb" || devtype != "usb_device" || devpath.empty()) continue;
        usb_event event;
        event.device.id = "/sys" + std::string(devpath);
        if (action == "remove") return event;
        if (action != "add") continue;
        int no_descriptor = 0;
        auto info = read_device_dir(event.device.id, no_descriptor);
        if (!info) continue;  // already gone again (or unreadable now: nothing to report)
        event.connected = true;
        event.device = std::move(*info);
        return event;
    }
}

}  // namespace tessul
