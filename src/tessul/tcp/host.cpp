// Probing one host by its text.
#include "tessul/tcp/host.hpp"

#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tessul/tcp/batch.hpp"

namespace tessul::tcp {
namespace {

probe_target target_of(const asio::ip::address& a, std::uint16_t port) {
    if (a.is_v4()) return probe_target::v4(a.to_v4().to_uint(), port);
    const auto v6 = a.to_v6();
    u128 value = 0;
    for (unsigned char b : v6.to_bytes()) value = (value << 8) | b;
    return probe_target{ip_family::v6, value, port, 0, static_cast<std::uint32_t>(v6.scope_id())};
}

}  // namespace

std::optional<asio::ip::address> literal_host(std::string_view text) {
    std::error_code ec;
    if (!text.empty() && text.front() == '[') {
        if (text.find(']') != text.size() - 1) return {};
        auto a = asio::ip::make_address_v6(std::string(text.substr(1, text.size() - 2)), ec);
        if (ec) return {};
        return asio::ip::address(a);
    }
    if (text.find(':') != std::string_view::npos) return {};
    auto a = asio::ip::make_address_v4(std::string(text), ec);
    if (ec) return {};
    return asio::ip::address(a);
}

asio::awaitable<std::vector<device_match>> probe_host(runtime& rt, host_name host,
                                                      std::shared_ptr<const run_config> config) {
    const auto& ports = config->ports;
    if (ports->empty()) co_return std::vector<device_match>{};
    std::vector<asio::ip::address> addresses;
    if (host.literal) {
        addresses.push_back(*host.literal);
    } else {
        asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
        std::error_code ec;
        auto found = co_await resolver.async_resolve(host.text, std::to_string(ports->front()),
                                                     asio::ip::resolver_base::flags(),
                                                     asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return std::vector<device_match>{};
        for (const auto& entry : found) addresses.push_back(entry.endpoint().address());
    }
    std::vector<probe_target> targets;
    for (const auto& a : addresses) {
        for (std::uint16_t port : *ports) targets.push_back(target_of(a, port));
    }
    std::optional<std::string> hostname = std::move(host.text);
    auto found =
        co_await run_probe_batch(rt, std::move(targets), std::move(config), std::move(hostname),
                                 unlimited_attempts, cancel_flag_ref{});
    co_return found;
}

}  // namespace tessul::tcp
