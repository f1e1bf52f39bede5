// TcpDiscovery: configuration, run checks and snapshot, and the four run modes.
#include <atomic>
#include <unordered_set>

#include "tessul/py/boxed.hpp"
#include "tessul/py/convert.hpp"
#include "tessul/py/errors.hpp"
#include "tessul/py/run_modes.hpp"
#include "tessul/py/types.hpp"
#include "tessul/core/time.hpp"
#include "tessul/tcp/discovery.hpp"

namespace tessul::py {
namespace {

// The nineteen constructor values, converted once and never changed.
struct tcp_settings {
    std::vector<std::uint16_t> ports;  // `port` first, then `ports`, each once
    std::vector<std::string> subnets;
    std::optional<byte_string> probe_command;
    std::optional<std::string> preferred_host;
    std::optional<byte_string> response_filter;
    std::optional<std::uint32_t> tcp_linger_seconds;
    std::uint64_t connect_timeout_ms = 50;
    std::uint64_t io_timeout_ms = 500;
    std::uint64_t max_concurrent = 500;
    std::uint64_t preferred_retry_delay_ms = 500;
    std::uint64_t mdns_timeout_ms = 1000;
    std::uint64_t ssdp_timeout_ms = 1000;
    cancel_flag_ref cancellation_token;
    std::uint32_t preferred_retry = 0;
    bool use_arp_cache = true;
    bool use_mdns = false;
    bool use_ssdp = false;
    std::uint8_t subnet_prefix = 24;
};

const tcp_settings& settings_of(PyObject* self) { return unbox<tcp_settings>(self); }

// Converts a present argument, or keeps the default when it was omitted.
template <class T>
void set_uint(T& field, PyObject* o, const char* arg) {
    if (o != nullptr) field = to_uint<T>(o, arg);
}

PyObject* tcp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        static const char* names[] = {
            "port", "ports", "subnets", "probe_command", "connect_timeout_ms", "io_timeout_ms",
            "max_concurrent", "preferred_host", "preferred_retry", "preferred_retry_delay_ms",
            "use_arp_cache", "use_mdns", "mdns_timeout_ms", "use_ssdp", "ssdp_timeout_ms",
            "response_filter", "cancellation_token", "subnet_prefix", "tcp_linger_seconds", nullptr};
        PyObject* a[19] = {};
        if (!PyArg_ParseTupleAndKeywords(
                args, kwargs, "|OOOOOOOOOOOOOOOOOOO:TcpDiscovery", const_cast<char**>(names), &a[0],
                &a[1], &a[2], &a[3], &a[4], &a[5], &a[6], &a[7], &a[8], &a[9], &a[10], &a[11], &a[12],
                &a[13], &a[14], &a[15], &a[16], &a[17], &a[18])) {
            return nullptr;
        }
        tcp_settings s;
        const std::optional<std::uint16_t> port = to_optional_uint<std::uint16_t>(a[0], "port");
        std::vector<std::uint64_t> ports;
        if (a[1]) ports = to_uint_list(a[1], "ports", 0xffff);
        if (a[2]) s.subnets = to_string_list(a[2], "subnets");
        s.probe_command = to_optional_bytes(a[3], "probe_command");
        set_uint(s.connect_timeout_ms, a[4], "connect_timeout_ms");
        set_uint(s.io_timeout_ms, a[5], "io_timeout_ms");
        set_uint(s.max_concurrent, a[6], "max_concurrent");
        s.preferred_host = to_optional_string(a[7], "preferred_host");
        set_uint(s.preferred_retry, a[8], "preferred_retry");
        set_uint(s.preferred_retry_delay_ms, a[9], "preferred_retry_delay_ms");
        if (a[10]) s.use_arp_cache = to_bool(a[10], "use_arp_cache");
        if (a[11]) s.use_mdns = to_bool(a[11], "use_mdns");
        set_uint(s.mdns_timeout_ms, a[12], "mdns_timeout_ms");
        if (a[13]) s.use_ssdp = to_bool(a[13], "use_ssdp");
        set_uint(s.ssdp_timeout_ms, a[14], "ssdp_timeout_ms");
        s.response_filter = to_optional_bytes(a[15], "response_filter");
        s.cancellation_token = to_optional_token(a[16], "cancellation_token");
        set_uint(s.subnet_prefix, a[17], "subnet_prefix");
        s.tcp_linger_seconds = to_optional_uint<std::uint32_t>(a[18], "tcp_linger_seconds");
        if (s.subnet_prefix < 16 || s.subnet_prefix > 32) {
            PyErr_Format(PyExc_ValueError, "subnet_prefix /%u out of range; must be in [16, 32]",
                         static_cast<unsigned>(s.subnet_prefix));
            return nullptr;
        }
        std::unordered_set<std::uint16_t> seen;
        if (port) {
            s.ports.push_back(*port);
            seen.insert(*port);
        }
        for (auto p : ports) {
            if (seen.insert(static_cast<std::uint16_t>(p)).second) s.ports.push_back(static_cast<std::uint16_t>(p));
        }
        return box(type, std::move(s));
    });
}

discovery_source tcp_prepare(PyObject* self) {
    const tcp_settings& s = settings_of(self);
    if (s.ports.empty()) {
        PyErr_SetString(PyExc_ValueError, "TcpDiscovery requires at least one port (use port= or ports=)");
        throw error_already_set{};
    }
    auto c = std::make_shared<tcp::run_config>();
    c->subnets = s.subnets;
    c->preferred_host = s.preferred_host;
    c->response_filter = share(s.response_filter);
    c->connect_timeout = millis(s.connect_timeout_ms);
    c->io_timeout = millis(s.io_timeout_ms);
    c->preferred_retry_delay = millis(s.preferred_retry_delay_ms);
    c->mdns_timeout = millis(s.mdns_timeout_ms);
    c->ssdp_timeout = millis(s.ssdp_timeout_ms);
    c->linger_seconds = s.tcp_linger_seconds;
    c->ports = std::make_shared<const std::vector<std::uint16_t>>(s.ports);
    c->probe_command = share(s.probe_command);
    c->max_concurrent = s.max_concurrent;
    c->cancel = s.cancellation_token;
    c->preferred_retry = s.preferred_retry;
    c->use_arp_cache = s.use_arp_cache;
    c->use_mdns = s.use_mdns;
    c->use_ssdp = s.use_ssdp;
    c->subnet_prefix = s.subnet_prefix;
    std::shared_ptr<const tcp::run_config> snapshot = std::move(c);
    return [snapshot](run_context ctx) { return tcp::run_tcp_discovery(snapshot, ctx); };
}

cancel_flag_ref tcp_token(PyObject* self) { return settings_of(self).cancellation_token; }

constexpr discovery_ops tcp_ops{
    .prepare = tcp_prepare,
    .token = tcp_token,
    .watch_without_token = "TcpDiscovery.watch() requires a cancellation_token to know when to stop",
    .default_interval_ms = 30000,
};

using methods_of = run_methods<tcp_ops>;

PyMethodDef methods[] = {
    {"discover", methods_of::discover, METH_NOARGS,
     "discover($self)\n--\n\n"
     "Run discovery and return a list of matching devices.\n\n"
     "# Errors\n\n"
     "Raises `ValueError` if no ports are configured, or if a subnet string is\n"
     "not valid CIDR notation."},
    {"discover_streaming",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(methods_of::discover_streaming)),
     METH_VARARGS | METH_KEYWORDS,
     "discover_streaming($self, callback)\n--\n\n"
     "Run discovery and call `callback(match)` for every device found.\n\n"
     "Unlike `discover()`, this method calls the Python callback as soon as\n"
     "each device is found rather than waiting for the full sweep to finish.\n"
     "Useful for large subnet scans where you want to act on results immediately.\n\n"
     "The GIL is held while calling the callback. Other Python threads are\n"
     "blocked until the callback returns for each match.\n\n"
     "# Errors\n\n"
     "Raises `ValueError` if no ports are configured or a subnet string is not\n"
     "valid CIDR notation, and re-raises any exception the callback raises."},
    {"discover_async", methods_of::discover_async, METH_NOARGS,
     "discover_async($self)\n--\n\n"
     "Run discovery as a Python coroutine, returning all matches when awaited.\n\n"
     "Equivalent to `discover()` but non-blocking \xe2\x80\x94 suitable for use in\n"
     "`asyncio` event loops without `run_in_executor`.\n\n"
     "# Errors\n\n"
     "Raises `ValueError` if no ports are configured (from the call itself), or\n"
     "when awaited if a subnet string is not valid CIDR notation."},
    {"watch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(methods_of::watch)),
     METH_VARARGS | METH_KEYWORDS,
     "watch($self, on_added, on_removed, interval_ms)\n--\n\n"
     "Watch for devices appearing or disappearing, calling `on_added` /\n"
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
     "are set, and re-raises any exception a callback raises."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(
        "TcpDiscovery(port=None, ports=..., subnets=..., probe_command=None, connect_timeout_ms=50, "
        "io_timeout_ms=500, max_concurrent=500, preferred_host=None, preferred_retry=0, "
        "preferred_retry_delay_ms=500, use_arp_cache=True, use_mdns=False, mdns_timeout_ms=1000, "
        "use_ssdp=False, ssdp_timeout_ms=1000, response_filter=None, cancellation_token=None, "
        "subnet_prefix=24, tcp_linger_seconds=None)\n--\n\n"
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
        "active network interfaces and sweeps their connected subnets.")},
    {Py_tp_new, reinterpret_cast<void*>(tcp_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<tcp_settings>)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec spec = {
    .name = "tessul.TcpDiscovery",
    .basicsize = sizeof(boxed<tcp_settings>),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = slots,
};

std::atomic<PyTypeObject*> cell{nullptr};

}  // namespace

PyTypeObject* tcp_discovery_type() noexcept { return type_from_spec(cell, spec); }

}  // namespace tessul::py
