// The multicast side probes of a TCP run.
#include "tessul/tcp/multicast.hpp"

#include <algorithm>
#include <asio/ip/multicast.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>

#include "tessul/core/deadline.hpp"
#include "tessul/platform/interfaces.hpp"
#include "tessul/platform/multicast.hpp"

namespace tessul::tcp {

std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds window) noexcept {
    using clock = std::chrono::steady_clock;
    const auto now = clock::now();
    const auto room = clock::time_point::max() - now;
    if (window >= room) return clock::time_point::max();
    return now + std::chrono::duration_cast<clock::duration>(window);
}

asio::awaitable<std::unordered_set<std::uint32_t>> collect_responders(
    std::shared_ptr<asio::ip::udp::socket> socket,
    std::chrono::steady_clock::time_point deadline_at, std::size_t buffer_size,
    datagram_filter skip) {
    std::unordered_set<std::uint32_t> senders;
    std::vector<std::uint8_t> buffer(buffer_size, 0);
    auto ex = co_await asio::this_coro::executor;
    // The window's deadline cancels the pending receive when it closes; a firing queued
    // as the loop ends finds its arming over and leaves the socket alone. Leaving in
    // any way (the run abandoned too) disarms it, which ends its wait at once.
    auto window = std::make_shared<deadline>(ex);
    window->arm_at(window, deadline_at, [socket] {
        std::error_code ignored;  // the throwing form would end the runtime thread
        socket->cancel(ignored);
    });
    const std::unique_ptr<deadline, void (*)(deadline*)> disarm_on_exit(
        window.get(), [](deadline* d) { d->disarm(); });
    for (;;) {
        if (window->passed()) break;
        asio::ip::udp::endpoint from;
        std::error_code ec;
        const std::size_t size = co_await socket->async_receive_from(
            asio::buffer(buffer), from, asio::redirect_error(asio::use_awaitable, ec));
        if (window->expired() || ec) break;
        if (!from.address().is_v4()) continue;
        const std::uint32_t ip = from.address().to_v4().to_uint();
        if ((ip >> 24) == 127 || (ip >> 16) == 0xa9fe) continue;
        if (skip && skip(ip, std::span<const std::uint8_t>(buffer.data(), size))) continue;
        senders.insert(ip);
    }
    co_return senders;
}

namespace {

std::vector<std::uint32_t> as_list(const std::unordered_set<std::uint32_t>& set) {
    return {set.begin(), set.end()};
}

// The interfaces a query goes out on; none when they cannot be listed.
std::vector<multicast_interface> query_interfaces() {
    auto found = list_multicast_interfaces();
    return found ? std::move(*found) : std::vector<multicast_interface>{};
}

// Makes the socket's multicast go out of `i`: by its index, or by its first address
// when the system no longer knew its index.
bool send_out_of(asio::ip::udp::socket& socket, const multicast_interface& i) {
    if (i.index != 0) return set_multicast_interface(socket.native_handle(), i.index);
    std::error_code ec;
    socket.set_option(asio::ip::multicast::outbound_interface(asio::ip::address_v4(i.ipv4.front())),
                      ec);
    return !ec;
}

// Joins `group` on `i`, by its index when known (else by its first address).
bool join_on(asio::ip::udp::socket& socket, const asio::ip::address_v4& group,
             const multicast_interface& i) {
    if (i.index != 0) return join_multicast_group(socket.native_handle(), group.to_uint(), i.index);
    std::error_code ec;
    socket.set_option(asio::ip::multicast::join_group(group, asio::ip::address_v4(i.ipv4.front())),
                      ec);
    return !ec;
}

// Sends `data` to `to` once on each of `interfaces`; returns how many sends succeeded.
std::size_t send_on_each(asio::ip::udp::socket& socket,
                         const std::vector<multicast_interface>& interfaces,
                         asio::const_buffer data, const asio::ip::udp::endpoint& to) {
    std::size_t sent = 0;
    for (const auto& i : interfaces) {
        if (!send_out_of(socket, i)) continue;
        std::error_code ec;
        socket.send_to(data, to, 0, ec);
        if (!ec) ++sent;
    }
    return sent;
}

}  // namespace

asio::awaitable<std::vector<std::uint32_t>> mdns_query_hosts(std::chrono::nanoseconds window) {
    using asio::ip::udp;
    auto ex = co_await asio::this_coro::executor;
    auto socket = std::make_shared<udp::socket>(ex);
    std::error_code ec;
    socket->open(udp::v4(), ec);
    if (!ec) socket->set_option(udp::socket::reuse_address(true), ec);
    if (!ec) socket->non_blocking(true, ec);
    if (!ec) socket->bind(udp::endpoint(asio::ip::address_v4::any(), 5353), ec);
    if (ec) co_return std::vector<std::uint32_t>{};

    // The group is joined on every interface, named by its index, so that neither the
    // default route nor a multicast route decides where the query goes, and an address
    // two interfaces share still names both.
    const auto group = asio::ip::make_address_v4("224.0.0.251");
    std::vector<multicast_interface> joined;
    std::unordered_set<std::uint32_t> own;
    for (auto& i : query_interfaces()) {
        own.insert(i.ipv4.begin(), i.ipv4.end());
        if (join_on(*socket, group, i)) joined.push_back(std::move(i));
    }
    if (joined.empty()) co_return std::vector<std::uint32_t>{};

    // A failed send still leaves the window to listen in.
    send_on_each(*socket, joined, asio::buffer(mdns_query), udp::endpoint(group, 5353));
    const auto deadline = deadline_after(window);
    // Every member of the group on this host hears the query too, this socket
    // included: from one of the host's own addresses, it is no answer. (A query of
    // another run on this host is the same datagram and no answer either.)
    auto own_query = [own = std::move(own)](std::uint32_t sender,
                                            std::span<const std::uint8_t> data) {
        return own.contains(sender) && std::ranges::equal(data, mdns_query);
    };
    auto senders = co_await collect_responders(socket, deadline, 1500, std::move(own_query));
    co_return as_list(senders);
}

asio::awaitable<std::vector<std::uint32_t>> ssdp_search_hosts(std::chrono::nanoseconds window) {
    using asio::ip::udp;
    auto ex = co_await asio::this_coro::executor;
    auto socket = std::make_shared<udp::socket>(ex);
    std::error_code ec;
    socket->open(udp::v4(), ec);
    if (!ec) socket->bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    if (!ec) socket->set_option(asio::ip::multicast::hops(4), ec);
    if (ec) co_return std::vector<std::uint32_t>{};

    const auto interfaces = query_interfaces();
    const udp::endpoint to(asio::ip::make_address_v4("239.255.255.250"), 1900);
    const auto search = asio::buffer(ssdp_search.data(), ssdp_search.size());
    if (send_on_each(*socket, interfaces, search, to) == 0) co_return std::vector<std::uint32_t>{};
    const auto deadline = deadline_after(window);
    auto senders = co_await collect_responders(socket, deadline, 2048);
    co_return as_list(senders);
}

}  // namespace tessul::tcp
