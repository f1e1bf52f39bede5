// What a TCP discovery run is configured with: one immutable snapshot, built when the
// run starts and read as it is by every stage, down to each attempt.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessul/core/cancel.hpp"
#include "tessul/core/device_match.hpp"
#include "tessul/core/error.hpp"
#include "tessul/tcp/host_text.hpp"
#include "tessul/tcp/subnet.hpp"

namespace tessul::tcp {

using shared_ports = std::shared_ptr<const std::vector<std::uint16_t>>;

// The configured subnets, parsed once. A text that is no CIDR network does not stop
// the object being built: `invalid` keeps the first one's error, and a run that
// reaches its sweep fails with it.
struct configured_subnets {
    std::vector<subnet> parsed;
    std::optional<tessul_error> invalid;

    [[nodiscard]] bool empty() const noexcept { return parsed.empty() && !invalid; }
};

// The snapshot a run owns, built at its start.
struct run_config {
    configured_subnets subnets;
    std::optional<host_name> preferred_host;
    shared_bytes response_filter;  // null: any non-empty answer passes
    std::chrono::nanoseconds connect_timeout{0};
    std::chrono::nanoseconds io_timeout{0};
    std::chrono::nanoseconds preferred_retry_delay{0};
    std::chrono::nanoseconds mdns_timeout{0};
    std::chrono::nanoseconds ssdp_timeout{0};
    std::optional<std::uint32_t> linger_seconds;
    shared_ports ports;
    shared_bytes probe_command;  // null: an open port alone is a match
    std::uint64_t max_concurrent = 500;
    cancel_flag_ref cancel;
    std::uint32_t preferred_retry = 0;
    bool use_arp_cache = true;
    bool use_mdns = false;
    bool use_ssdp = false;
    std::uint8_t subnet_prefix = 24;
};

// How many sweep attempts may be in flight at once. Zero would be a pool no attempt
// could ever enter: it is taken as one.
inline std::uint64_t sweep_concurrency(const run_config& c) noexcept {
    return std::max<std::uint64_t>(c.max_concurrent, 1);
}

// True when the linger option makes closing an established connection wait for the
// peer to acknowledge what was sent.
inline bool lingers(const run_config& c) noexcept {
    return c.linger_seconds && *c.linger_seconds > 0;
}

}  // namespace tessul::tcp
