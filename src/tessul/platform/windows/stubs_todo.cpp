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
void close_native_socket(native_socket s) noexcept { ::closesocket(static_cast<SOCKET>(s)); }
std::optional<std::uint64_t> descriptors_free(std::uint64_t wanted, std::uint64_t) {
    return wanted;
}
bool icmp_socket_allowed() noexcept { return false; }
std::optional<std::vector<std::uint32_t>> icmp_alive_hosts(const std::vector<std::uint32_t>&,
                                                           std::chrono::nanoseconds) {
    return std::nullopt;
}
std::optional<std::vector<interface_address>> list_interface_addresses() { return std::nullopt; }
std::optional<std::vector<multicast_interface>> list_multicast_interfaces() { return std::nullopt; }
bool set_multicast_interface(native_socket, unsigned) noexcept { return false; }
bool join_multicast_group(native_socket, std::uint32_t, unsigned) noexcept { return false; }
std::optional<std::vector<neighbor_row>> read_neighbor_table() { return std::nullopt; }
std::size_t neighbor_table_limit() { return 1024; }
result<std::vector<port_list_entry>, std::string> list_serial_ports() {
    return std::vector<port_list_entry>{};
}
bool syn_socket_allowed() noexcept { return false; }
std::vector<std::uint32_t> own_addresses(const std::vector<std::uint32_t>&) { return {}; }
std::optional<syn_scan_result> syn_scan(const std::vector<syn_target>&, const syn_scan_settings&) {
    return std::nullopt;
}
struct wait_interrupt::native {};
wait_interrupt::wait_interrupt() = default;
wait_interrupt::~wait_interrupt() = default;
void wait_interrupt::raise() noexcept { raised_.store(true); }
bool wait_interrupt::raised() const noexcept { return raised_.load(); }
connect_start start_connect(const socket_endpoint&, std::optional<std::uint32_t>) noexcept {
    return {};
}
connect_state connect_state_now(native_socket) noexcept { return connect_state::failed; }
void set_no_delay(native_socket) noexcept {}
void set_linger_off(native_socket) noexcept {}
transfer send_some(native_socket, const std::uint8_t*, std::size_t) noexcept { return {}; }
transfer receive_some(native_socket, std::uint8_t*, std::size_t) noexcept { return {}; }
bool has_unread_bytes(native_socket) noexcept { return false; }
bool shutdown_send(native_socket) noexcept { return false; }
std::optional<bool> awaiting_peer_ack(native_socket) noexcept { return std::nullopt; }
}  // namespace tessul
