// Internal: the choice of multicast interfaces, a pure function over a getifaddrs
// list (exposed for the tests).
#pragma once

#include <ifaddrs.h>

#include <functional>
#include <string>
#include <vector>

#include "tessul/platform/interfaces.hpp"

namespace tessul {

// The interfaces of `list` that are up, multicast-capable and not loopback and hold an
// IPv4 address, in the order each first appears, with every IPv4 address of each
// (an address label such as "eth0:1" counts as its interface, "eth0").
// `index_of` maps a name to its interface index (0 when unknown).
std::vector<multicast_interface> multicast_interfaces_of(
    const ifaddrs* list, const std::function<unsigned(const std::string&)>& index_of);

}  // namespace tessul
