// Probing one host by its text: a literal socket address or a name to resolve.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "tessul/core/device_match.hpp"
#include "tessul/core/runtime.hpp"
#include "tessul/tcp/config.hpp"
#include "tessul/tcp/host_text.hpp"

namespace tessul::tcp {

// Probes the host's address, or every address its name resolves to (with the first
// port as the service), on every configured port at once, without a bound and without
// consulting the cancellation flag. Never fails; an unresolvable name gives no match.
// Matches carry info "hostname" with the host's text.
asio::awaitable<std::vector<device_match>> probe_host(runtime& rt, host_name host,
                                                      std::shared_ptr<const run_config> config);

}  // namespace tessul::tcp
