// The serial discovery run.
#include "tessul/serial/discovery.hpp"

namespace tessul::serial {

std::vector<port_list_entry> select_ports(const std::vector<port_list_entry>& entries,
                                          bool include_bluetooth, const std::string* port_filter) {
    std::vector<port_list_entry> out;
    for (const auto& e : entries) {
        if (!include_bluetooth && e.kind == port_kind::bluetooth) continue;
        if (port_filter && e.port_name.find(*port_filter) == std::string::npos) continue;
        out.push_back(e);
    }
    return out;
}

namespace {

asio::awaitable<run_outcome> list_only(const run_config& config, run_context ctx,
                                       const port_lister& list) {
    run_outcome outcome;
    auto ports = list();
    if (!ports) {
        outcome.error = tessul_error::serial(std::move(ports.error()));
        co_return outcome;
    }
    for (auto& entry : select_ports(*ports, config.include_bluetooth, config.port_filter.get())) {
        device_match m{transport::serial, std::move(entry.port_name), std::nullopt, {}};
        if (ctx.sink) co_await ctx.sink->send(m);
        outcome.matches.push_back(std::move(m));
    }
    co_return outcome;
}

}  // namespace

asio::awaitable<run_outcome> run_serial_discovery(std::shared_ptr<const run_config> config,
                                                  run_context ctx, port_lister list) {
    if (!config->probe_command) co_return co_await list_only(*config, ctx, list);
    // Probing runs are added with the probe engine; until then they find nothing.
    co_return run_outcome{};
}

}  // namespace tessul::serial
