// The Linux serial-port list, read from sysfs.
//
// Which /sys/class/tty entries are serial ports:
//  1. Every entry with a `device` link: the hardware behind it, whatever its driver
//     calls it (ttyS, ttyUSB, ttyACM, ttyAMA, ttySTM, ttyMV, ttyAML, ttyCH343USB, ...).
//     Virtual consoles, pseudo-terminals, the console and other ttys without hardware
//     have no such link and are never listed (the consoles' fixed names are known
//     without a look: tty, tty<digits>, console, ptmx).
//  2. Minus the serial-core ports whose `type` attribute is 0 (PORT_UNKNOWN): the
//     placeholders the 8250 driver registers whether or not a UART exists (nothing
//     answers there, and opening them fails with an I/O error).
//  3. Plus rfcomm ports (Bluetooth RFCOMM), which are virtual in sysfs and so have
//     no device link.
// The kind comes from the first ancestor of the device (walking towards the root)
// whose subsystem is usb or usb-serial (USB) or pci (PCI); rfcomm names and a
// bluetooth ancestor make a Bluetooth port; anything else is unknown.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "tessul/platform/linux/serial_parse.hpp"
#include "tessul/platform/linux/unique_fd.hpp"
#include "tessul/platform/serial_ports.hpp"

namespace tessul {

bool is_unknown_uart_type(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\n");
    if (first == std::string_view::npos) return false;
    const auto last = text.find_last_not_of(" \t\n");
    return text.substr(first, last - first + 1) == "0";
}

std::string device_node_of(std::string_view tty_name) {
    std::string node = "/dev/";
    node += tty_name;
    std::replace(node.begin() + 5, node.end(), '!', '/');
    return node;
}

namespace {

std::optional<std::string> real_path(const std::string& path) {
    char buf[PATH_MAX];
    if (realpath(path.c_str(), buf) == nullptr) return std::nullopt;
    return std::string(buf);
}

std::string_view base_name(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The subsystem name of a sysfs device directory, or empty.
std::string subsystem_of(const std::string& device_dir) {
    auto target = real_path(device_dir + "/subsystem");
    return target ? std::string(base_name(*target)) : std::string();
}

// The virtual console and terminal devices every system has (tty, tty0..tty63,
// console, ptmx): never hardware, known without a look at sysfs.
bool is_console_name(std::string_view name) {
    if (name == "tty" || name == "console" || name == "ptmx") return true;
    if (!name.starts_with("tty") || name.size() == 3) return false;
    return std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// rfcomm and digits: a Bluetooth RFCOMM port.
bool is_rfcomm(std::string_view name) {
    constexpr std::string_view prefix = "rfcomm";
    if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
    return std::all_of(name.begin() + prefix.size(), name.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

port_kind kind_of(const std::string& name, const std::string& device_dir) {
    if (is_rfcomm(name)) return port_kind::bluetooth;
    for (std::string dir = device_dir; dir.size() > std::strlen("/sys/devices");) {
        const std::string subsystem = subsystem_of(dir);
        if (subsystem == "usb" || subsystem == "usb-serial") return port_kind::usb;
        if (subsystem == "pci") return port_kind::pci;
        if (subsystem == "bluetooth") return port_kind::bluetooth;
        const auto slash = dir.rfind('/');
        if (slash == std::string::npos || slash == 0) break;
        dir.resize(slash);
    }
    return port_kind::unknown;
}

// The text of a small sysfs attribute, if it exists and can be read.
std::optional<std::string> read_attribute(const std::string& path) {
    const unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    char buf[64];
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

result<std::vector<port_list_entry>, std::string> list_serial_ports() {
    const std::string class_dir = "/sys/class/tty";
    struct dir_close {
        void operator()(DIR* d) const noexcept { closedir(d); }
    };
    std::unique_ptr<DIR, dir_close> dir(opendir(class_dir.c_str()));
    if (!dir) return failure{"cannot read " + class_dir + ": " + std::strerror(errno)};

    std::vector<port_list_entry> out;
    errno = 0;
    while (const dirent* entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || is_console_name(name)) continue;
        const std::string tty_dir = class_dir + "/" + name;
        // Most entries (virtual consoles, ptys) are virtual devices, which have no
        // device link: reading the entry's own link tells them apart cheaply.
        char target[PATH_MAX];
        const ssize_t n = readlinkat(dirfd(dir.get()), entry->d_name, target, sizeof target - 1);
        const std::string_view link(target, n > 0 ? static_cast<std::size_t>(n) : 0);
        const bool is_virtual = link.find("/devices/virtual/") != std::string_view::npos;
        auto device = is_virtual ? std::nullopt : real_path(tty_dir + "/device");
        if (!device) {
            if (is_rfcomm(name)) out.push_back({device_node_of(name), port_kind::bluetooth});
            continue;
        }
        if (auto type = read_attribute(tty_dir + "/type"); type && is_unknown_uart_type(*type)) {
            continue;
        }
        out.push_back({device_node_of(name), kind_of(name, *device)});
    }
    std::sort(out.begin(), out.end(), [](const port_list_entry& a, const port_list_entry& b) {
        return a.port_name < b.port_name;
    });
    return out;
}

}  // namespace tessul
