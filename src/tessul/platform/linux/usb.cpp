// The USB device list from libudev, and hot-plug notifications from the kernel's
// uevent netlink group.
//
// The notifications are read from the netlink socket directly rather than through a
// libudev monitor: libudev's "udev" source only works while a udev daemon runs (not
// in containers), and its "kernel" source drops every message not sent by the kernel
// itself. Reading the kernel group works with and without a daemon; messages are
// taken only from senders with root credentials.
#include <libudev.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "tessul/core/number.hpp"
#include "tessul/platform/usb.hpp"

namespace tessul {
namespace {

struct udev_release {
    void operator()(udev* u) const noexcept { ::udev_unref(u); }
    void operator()(udev_enumerate* e) const noexcept { udev_enumerate_unref(e); }
    void operator()(udev_device* d) const noexcept { udev_device_unref(d); }
};
template <class T>
using udev_ptr = std::unique_ptr<T, udev_release>;

std::optional<std::string> attribute(udev_device* d, const char* name) {
    const char* v = udev_device_get_sysattr_value(d, name);
    if (v == nullptr) return std::nullopt;
    std::string text(v);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// The fields of one usb_device, or nothing when its ids cannot be read.
std::optional<usb_device_info> read_device(udev_device* d) {
    const char* devtype = udev_device_get_devtype(d);
    if (devtype == nullptr || std::string_view(devtype) != "usb_device") return std::nullopt;
    usb_device_info info;
    info.id = udev_device_get_syspath(d);
    auto vid = attribute(d, "idVendor");
    auto pid = attribute(d, "idProduct");
    if (!vid || !pid) return std::nullopt;
    auto v = read_uint<std::uint16_t>(*vid, 16);
    auto p = read_uint<std::uint16_t>(*pid, 16);
    if (!v || !p) return std::nullopt;
    info.vendor_id = *v;
    info.product_id = *p;
    if (auto cls = attribute(d, "bDeviceClass")) info.device_class = read_uint<std::uint8_t>(*cls, 16).value_or(0);
    info.manufacturer = attribute(d, "manufacturer");
    info.product = attribute(d, "product");
    info.serial_number = attribute(d, "serial");
    return info;
}

}  // namespace

result<std::vector<usb_device_info>, std::string> list_usb_devices() {
    udev_ptr<udev> ctx(udev_new());
    if (!ctx) return failure{std::string("cannot start libudev: ") + std::strerror(errno)};
    udev_ptr<udev_enumerate> e(udev_enumerate_new(ctx.get()));
    if (!e) return failure{std::string("cannot list USB devices: ") + std::strerror(errno)};
    udev_enumerate_add_match_subsystem(e.get(), "usb");
    udev_enumerate_add_match_property(e.get(), "DEVTYPE", "usb_device");
    if (int rc = udev_enumerate_scan_devices(e.get()); rc < 0) {
        return failure{std::string("cannot list USB devices: ") + std::strerror(-rc)};
    }
    std::vector<usb_device_info> out;
    for (udev_list_entry* it = udev_enumerate_get_list_entry(e.get()); it != nullptr;
         it = udev_list_entry_get_next(it)) {
        udev_ptr<udev_device> d(udev_device_new_from_syspath(ctx.get(), udev_list_entry_get_name(it)));
        if (!d) continue;  // gone since the scan
        if (auto info = read_device(d.get())) out.push_back(std::move(*info));
    }
    return out;
}

result<std::unique_ptr<usb_hotplug_watcher>, std::string> usb_hotplug_watcher::start() {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) return failure{std::string("cannot watch USB hot-plug events: ") + std::strerror(errno)};
    std::unique_ptr<usb_hotplug_watcher> w(new usb_hotplug_watcher(fd));
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    const int size = 4 * 1024 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = 1;  // the kernel's uevent group
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        return failure{std::string("cannot watch USB hot-plug events: ") + std::strerror(errno)};
    }
    return w;
}

usb_hotplug_watcher::~usb_hotplug_watcher() { ::close(fd_); }

std::optional<usb_event> usb_hotplug_watcher::next(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;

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
        const ssize_t n = recvmsg(fd_, &msg, 0);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR || errno == ENOBUFS) continue;
            ended_ = true;
            return std::nullopt;
        }
        const cmsghdr* c = CMSG_FIRSTHDR(&msg);
        if (c == nullptr || c->cmsg_type != SCM_CREDENTIALS) continue;
        ucred cred;
        std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
        if (cred.uid != 0) continue;  // only the kernel or a privileged sender
        buffer[n] = '\0';

        // "ACTION@DEVPATH\0KEY=VALUE\0..."
        std::string_view action, devpath, subsystem, devtype;
        for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
            std::string_view field(buffer + at);
            at += field.size() + 1;
            auto eq = field.find('=');
            if (eq == std::string_view::npos) continue;
            auto key = field.substr(0, eq), value = field.substr(eq + 1);
            if (key == "ACTION") action = value;
            else if (key == "DEVPATH") devpath = value;
            else if (key == "SUBSYSTEM") subsystem = value;
            else if (key == "DEVTYPE") devtype = value;
        }
        if (subsystem != "usb" || devtype != "usb_device" || devpath.empty()) continue;
        usb_event event;
        event.device.id = "/sys" + std::string(devpath);
        if (action == "remove") return event;
        if (action != "add") continue;
        udev_ptr<udev> ctx(udev_new());
        if (!ctx) continue;
        udev_ptr<udev_device> d(udev_device_new_from_syspath(ctx.get(), event.device.id.c_str()));
        if (!d) continue;  // already gone again
        auto info = read_device(d.get());
        if (!info) continue;
        event.connected = true;
        event.device = std::move(*info);
        return event;
    }
}

}  // namespace tessul
