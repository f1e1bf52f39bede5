// Internal: reading a preferred host's "host:port" text as a literal socket address
// (exposed for the fuzz targets and tests).
#pragma once

#include <asio/ip/address.hpp>
#include <optional>
#include <string>

namespace tessul::tcp {

// Parses "a.b.c.d:port" or "[v6]:port" (with an optional %scope) as a socket address;
// nothing when the text is not such a literal (it is then resolved as a name).
std::optional<asio::ip::address> socket_address_host(const std::string& text);

}  // namespace tessul::tcp
