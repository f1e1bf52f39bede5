// mDNS and SSDP answers as the TCP run's side probes receive them. The payloads are
// never parsed (only the sender counts), so this drives the receive loop itself with
// arbitrary datagrams (FF 00 between them) over loopback, at the receive buffer size
// the first byte picks: it must take them all, end at its deadline and report no
// loopback sender.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "fuzz_check.hpp"
#include "tessul/tcp/multicast.hpp"

using namespace tessul;
using asio::ip::udp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static constexpr std::size_t buffer_sizes[] = {1, 12, 512, 1500, 2048, 9000, 4, 64};
    const std::size_t buffer_size = buffer_sizes[data[0] & 7];
    const auto datagrams = fuzz::split_fields(fuzz::as_text(data + 1, size - 1), 32);

    asio::io_context io;
    auto socket =
        std::make_shared<udp::socket>(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    udp::socket sender(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    for (const auto& d : datagrams) {
        std::error_code ec;
        sender.send_to(asio::buffer(d.data(), d.size()), socket->local_endpoint(), 0, ec);
    }
    const auto window = std::chrono::milliseconds(data[0] >> 7);  // 0 or 1 ms
    const auto deadline = tcp::deadline_after(window);
    bool done = false;
    std::unordered_set<std::uint32_t> senders;
    asio::co_spawn(io, tcp::collect_responders(socket, deadline, buffer_size),
                   [&](std::exception_ptr e, std::unordered_set<std::uint32_t> got) {
                       FUZZ_CHECK(!e);
                       senders = std::move(got);
                       done = true;
                   });
    io.run();
    FUZZ_CHECK(done);
    FUZZ_CHECK(senders.empty());
    FUZZ_CHECK(std::chrono::steady_clock::now() >= deadline);

    // Windows far out saturate instead of wrapping.
    const auto far = tcp::deadline_after(std::chrono::nanoseconds::max());
    FUZZ_CHECK(far == std::chrono::steady_clock::time_point::max());
    return 0;
}
