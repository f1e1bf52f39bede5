// The serial discovery run: list-only mode, and the port selection the sweep shares.
#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <vector>

#include "tessul/core/run.hpp"
#include "tessul/platform/serial_ports.hpp"
#include "tessul/serial/config.hpp"

namespace tessul::serial {

// Drops Bluetooth ports unless include_bluetooth, then keeps the names containing
// port_filter (exact bytes, case-sensitive; an empty filter keeps all). Keeps order.
std::vector<port_list_entry> select_ports(const std::vector<port_list_entry>& entries,
                                          bool include_bluetooth, const std::string* port_filter);

using port_lister = std::function<result<std::vector<port_list_entry>, std::string>()>;

// The serial source: list-only when the snapshot has no probe command.
asio::awaitable<run_outcome> run_serial_discovery(std::shared_ptr<const run_config> config,
                                                  run_context ctx,
                                                  port_lister list = list_serial_ports);

}  // namespace tessul::serial
