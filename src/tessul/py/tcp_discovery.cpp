// TcpDiscovery: its keywords, checks and run, and its texts.
#include <unordered_set>

#include "tessul/py/discovery_class.hpp"
#include "tessul/py/types.hpp"
#include "tessul/tcp/discovery.hpp"

namespace tessul::py {
namespace {

using tcp::run_config;

// The port list is `port` first, then each of `ports` not listed yet. The two rows
// fill it in either order: `port` goes to the front (and leaves its place further on,
// should `ports` have listed it already), `ports` appends what is not listed yet.
std::vector<std::uint16_t> listed_ports(const run_config& c) {
    return c.ports ? *c.ports : std::vector<std::uint16_t>{};
}

void fill_port(run_config& c, PyObject* given, const char* name) {
    const auto port = to_optional_uint<std::uint16_t>(given, name);
    std::vector<std::uint16_t> merged = listed_ports(c);
    if (port) {
        std::erase(merged, *port);
        merged.insert(merged.begin(), *port);
    }
    c.ports = std::make_shared<const std::vector<std::uint16_t>>(std::move(merged));
}

void fill_ports(run_config& c, PyObject* given, const char* name) {
    std::vector<std::uint16_t> merged = listed_ports(c);
    if (given != nullptr) {
        std::unordered_set<std::uint16_t> seen(merged.begin(), merged.end());
        for (auto p : to_uint_list(given, name, 0xffff)) {
            const auto port = static_cast<std::uint16_t>(p);
            if (seen.insert(port).second) merged.push_back(port);
        }
    }
    c.ports = std::make_shared<const std::vector<std::uint16_t>>(std::move(merged));
}

// Each subnet text is parsed here, once; the first that is no CIDR network is kept as
// the error a run reports when it reaches the sweep.
void fill_subnets(run_config& c, PyObject* given, const char* name) {
    tcp::configured_subnets subnets;
    if (given != nullptr) {
        for (const auto& text : to_string_list(given, name)) {
            auto parsed = parse_subnet(text);
            if (parsed) {
                subnets.parsed.push_back(*parsed);
            } else if (!subnets.invalid) {
                subnets.invalid = std::move(parsed.error());
            }
        }
    }
    c.subnets = std::move(subnets);
}

void fill_preferred_host(run_config& c, PyObject* given, const char* name) {
    auto text = to_optional_string(given, name);
    c.preferred_host.reset();
    if (text) c.preferred_host = tcp::host_name::read(std::move(*text));
}

constexpr keyword<run_config> keywords[] = {
    {"port", "None", fill_port},
    {"ports", "...", fill_ports},
    {"subnets", "...", fill_subnets},
    optional_keyword<&run_config::probe_command>("probe_command"),
    value_keyword<&run_config::connect_timeout, 50>("connect_timeout_ms"),
    value_keyword<&run_config::io_timeout, 500>("io_timeout_ms"),
    value_keyword<&run_config::max_concurrent, 500>("max_concurrent"),
    {"preferred_host", "None", fill_preferred_host},
    value_keyword<&run_config::preferred_retry, 0>("preferred_retry"),
    value_keyword<&run_config::preferred_retry_delay, 500>("preferred_retry_delay_ms"),
    value_keyword<&run_config::use_arp_cache, true>("use_arp_cache"),
    value_keyword<&run_config::use_mdns, false>("use_mdns"),
    value_keyword<&run_config::mdns_timeout, 1000>("mdns_timeout_ms"),
    value_keyword<&run_config::use_ssdp, false>("use_ssdp"),
    value_keyword<&run_config::ssdp_timeout, 1000>("ssdp_timeout_ms"),
    optional_keyword<&run_config::response_filter>("response_filter"),
    optional_keyword<&run_config::cancel>("cancellation_token"),
    value_keyword<&run_config::subnet_prefix, 24>("subnet_prefix"),
    optional_keyword<&run_config::linger_seconds>("tcp_linger_seconds"),
};

void check_constructed(const run_config& c) {
    if (c.subnet_prefix < 16 || c.subnet_prefix > 32) {
        PyErr_Format(PyExc_ValueError, "subnet_prefix /%u out of range; must be in [16, 32]",
                     static_cast<unsigned>(c.subnet_prefix));
        throw error_already_set{};
    }
}

void check_run(const run_config& c) {
    if (c.ports->empty()) {
        throw_value_error("TcpDiscovery requires at least one port (use port= or ports=)");
    }
}

discovery_source source(std::shared_ptr<const run_config> c) {
    return [c](run_context ctx) { return tcp::run_tcp_discovery(c, ctx); };
}

constexpr discovery_class<run_config> tcp_class{
    .name = "tessul.TcpDiscovery",
    .keywords = keywords,
    .description =
        "Discovers devices reachable over TCP/IP.\n\n"
        "When `probe_command` is set, it is written to each connection and the raw\n"
        "response is returned in `DeviceMatch.response`. Any non-empty response\n"
        "(optionally filtered by `response_filter`) counts as a match. When\n"
        "`probe_command` is not set, a successful TCP connection alone counts as a\n"
        "match (port-open check).\n\n"
        "When `preferred_host` is set (hostname or IP address) it is resolved via DNS\n"
        "and probed first. Only if no match is found does the library fall back to\n"
        "sweeping the provided subnets. Use `preferred_retry` to control how many\n"
        "times the preferred host is retried before falling back.\n\n"
        "Before the full subnet sweep, the library probes a priority set of addresses\n"
        "drawn from the kernel ARP cache and common device address heuristics\n"
        "(`.1`, `.100`, `.254`, etc.). This typically finds active devices within\n"
        "milliseconds on a LAN without scanning the full subnet.\n\n"
        "When running with root / `CAP_NET_RAW`, ICMP echo requests pre-filter the\n"
        "remaining sweep to only alive hosts; on Linux a raw SYN scan then further\n"
        "narrows to open ports \xe2\x80\x94 both happen automatically, no configuration needed.\n\n"
        "When no subnets are provided, the library automatically discovers all\n"
        "active network interfaces and sweeps their connected subnets.",
    .docs =
        {
            .discover = "Run discovery and return a list of matching devices.\n\n"
                        "# Errors\n\n"
                        "Raises `ValueError` if no ports are configured, or if a subnet string is\n"
                        "not valid CIDR notation.",
            .discover_streaming =
                "Run discovery and call `callback(match)` for every device found.\n\n"
                "Unlike `discover()`, this method calls the Python callback as soon as\n"
                "each device is found rather than waiting for the full sweep to finish.\n"
                "Useful for large subnet scans where you want to act on results immediately.\n\n"
                "The GIL is held while calling the callback. Other Python threads are\n"
                "blocked until the callback returns for each match.\n\n"
                "# Errors\n\n"
                "Raises `ValueError` if no ports are configured or a subnet string is not\n"
                "valid CIDR notation, and re-raises any exception the callback raises.",
            .discover_async =
                "Run discovery as a Python coroutine, returning all matches when awaited.\n\n"
                "Equivalent to `discover()` but non-blocking \xe2\x80\x94 suitable for use in\n"
                "`asyncio` event loops without `run_in_executor`.\n\n"
                "# Errors\n\n"
                "Raises `ValueError` if no ports are configured (from the call itself), or\n"
                "when awaited if a subnet string is not valid CIDR notation.",
            .watch = "Watch for devices appearing or disappearing, calling `on_added` /\n"
                     "`on_removed` as the device set changes.\n\n"
                     "Polls `discover()` every `interval_ms` milliseconds. Each poll is\n"
                     "compared against the previous result; new devices trigger `on_added`\n"
                     "and vanished devices trigger `on_removed`. Runs until the\n"
                     "`cancellation_token` is cancelled or a callback raises an exception.\n\n"
                     "Args:\n"
                     "  `on_added`: Called with each newly-found `DeviceMatch`.\n"
                     "  `on_removed`: Called with each `DeviceMatch` that disappeared.\n"
                     "  `interval_ms`: Poll interval in milliseconds (default 30000).\n\n"
                     "# Errors\n\n"
                     "Raises `ValueError` if no cancellation token is configured or no ports\n"
                     "are set, and re-raises any exception a callback raises.",
        },
    .check_constructed = check_constructed,
    .check_run = check_run,
    .source = source,
    .token = &run_config::cancel,
    .watch_without_token =
        "TcpDiscovery.watch() requires a cancellation_token to know when to stop",
    .default_interval_ms = 30000,
};

}  // namespace

PyTypeObject* tcp_discovery_type() noexcept { return discovery_type<tcp_class>::type(); }

}  // namespace tessul::py
