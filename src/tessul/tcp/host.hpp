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

// Resolves host (the text plus ":" plus the first port) and probes every address on
// every configured port at once, without a bound and without consulting the
// cancellation flag. Never fails; an unresolvable name gives no match. Matches carry
// info "hostname" with the text.
asio::awaitable<std::vector<device_match>> probe_host(runtime& rt, std::string host,
                                                      std::shared_ptr<const run_config> config);

}  // namespace tessul::tcp
