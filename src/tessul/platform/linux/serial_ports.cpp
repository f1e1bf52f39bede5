// The Linux serial-port list, read from sysfs.
//
// Which /sys/class/tty entries are serial ports:
//  1. The name is a serial driver's: ttyS (8250/16550), ttyUSB (USB serial
//     converters), ttyACM (USB CDC-ACM), ttyAMA (ARM PL011), rfcomm (Bluetooth RFCOMM),
//     or another UART driver's prefix (ttyXRUSB, ttyGS, ttyAP, ttymxc, ttyTHS, ttySAC,
//     ttyO, ttyMSM, ttyHS, ttyPS, ttyUL, ttyLP, ttySC), followed by digits. Virtual
//     consoles (tty1…), pseudo-terminals and the console are never listed.
//  2. The entry has a `device` link: the hardware behind it. Only rfcomm ports, which
//     are virtual in sysfs, are listed without one.
//  3. ttyS ports whose device is the legacy "serial8250" platform device are the
//     placeholders the 8250 driver registers whether or not a UART exists; they are
//     skipped. Real 8250 ports hang off pnp, pci or a SoC's own platform device.
// The kind comes from the first ancestor of the device (walking towards the root)
// whose subsystem is usb or usb-serial (USB) or pci (PCI); rfcomm names and a
// bluetooth ancestor make a Bluetooth port; anything else is unknown.
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "tessul/platform/linux/serial_names.hpp"
#include "tessul/platform/serial_ports.hpp"

namespace tessul {
namespace {

constexpr std::string_view serial_prefixes[] = {
    "ttyS",  "ttyUSB", "ttyACM", "ttyAMA", "rfcomm", "ttyXRUSB", "ttyGS", "ttyAP", "ttymxc",
    "ttyTHS", "ttySAC", "ttyO",  "ttyMSM", "ttyHS",  "ttyPS",    "ttyUL", "ttyLP", "ttySC",
};

}  // namespace

bool is_serial_name(std::string_view name) {
    for (std::string_view prefix : serial_prefixes) {
        if (!name.starts_with(prefix)) continue;
        std::string_view rest = name.substr(prefix.size());
        if (!rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) {
                return c >= '0' && c <= '9';
            })) {
            return true;
        }
    }
    return false;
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

port_kind kind_of(const std::string& name, const std::string& device_dir) {
    if (name.starts_with("rfcomm")) return port_kind::bluetooth;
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
        if (!is_serial_name(name)) continue;
        auto device = real_path(class_dir + "/" + name + "/device");
        if (!device && !name.starts_with("rfcomm")) continue;
        if (device && name.starts_with("ttyS") && base_name(*device) == "serial8250" &&
            subsystem_of(*device) == "platform") {
            continue;
        }
        out.push_back({"/dev/" + name, device ? kind_of(name, *device) : port_kind::bluetooth});
    }
    std::sort(out.begin(), out.end(), [](const port_list_entry& a, const port_list_entry& b) {
        return a.port_name < b.port_name;
    });
    return out;
}

}  // namespace tessul
