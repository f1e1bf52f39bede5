// Placeholder definitions while the Windows layer is written.
#include <winsock2.h>

#include "tessul/platform/descriptors.hpp"
#include "tessul/platform/icmp.hpp"
#include "tessul/platform/interfaces.hpp"
#include "tessul/platform/multicast.hpp"
#include "tessul/platform/neighbors.hpp"
#include "tessul/platform/serial_port.hpp"
#include "tessul/platform/serial_ports.hpp"
#include "tessul/platform/socket.hpp"
#include "tessul/platform/stream_socket.hpp"
#include "tessul/platform/syn.hpp"
#include "tessul/platform/usb.hpp"
#include "tessul/platform/wait_interrupt.hpp"

namespace tessul {
result<std::vector<port_list_entry>, std::string> list_serial_ports() {
    return std::vector<port_list_entry>{};
}
result<std::vector<usb_device_info>, std::string> list_usb_devices() {
    return std::vector<usb_device_info>{};
}
result<std::unique_ptr<usb_hotplug_watcher>, std::string> usb_hotplug_watcher::start() {
    return failure{std::string("not yet")};
}
struct wait_interrupt::native {};
wait_interrupt::wait_interrupt() = default;
wait_interrupt::~wait_interrupt() = default;
void wait_interrupt::raise() noexcept { raised_.store(true); }
bool wait_interrupt::raised() const noexcept { return raised_.load(); }
}  // namespace tessul
