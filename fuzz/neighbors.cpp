// One datagram of the kernel's answer to the RTM_GETNEIGH dump, then what the sweep
// makes of the rows: the priority candidates and their MAC labels.
#include "fuzz_check.hpp"
#include "tessul/platform/linux/neighbors_parse.hpp"
#include "tessul/tcp/candidates.hpp"

using namespace tessul;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<neighbor_row> rows;
    const auto outcome = parse_neighbor_batch(size == 0 ? nullptr : data, size, rows);
    FUZZ_CHECK(outcome == batch_outcome::more || outcome == batch_outcome::done ||
               outcome == batch_outcome::failed);
    for (const auto& r : rows) FUZZ_CHECK(r.lladdr.size() <= size);

    const std::vector<subnet> subnets = {*parse_subnet("0.0.0.0/0"), *parse_subnet("10.0.0.0/8")};
    const std::vector<std::uint16_t> ports = {80, 502};
    auto c = tcp::build_priority_candidates(
        subnets, ports, true, [&] { return std::optional<std::vector<neighbor_row>>(rows); });
    for (const auto& t : c.arp) {
        const auto ip = static_cast<std::uint32_t>(t.address);
        FUZZ_CHECK(t.family == ip_family::v4);
        FUZZ_CHECK((ip >> 24) != 127 && !((ip >> 24) >= 224 && (ip >> 24) <= 239));
        auto mac = c.mac.find(ip);
        FUZZ_CHECK(mac != c.mac.end());
        FUZZ_CHECK((mac->second[0] & 1) == 0);
        FUZZ_CHECK(c.probed.contains(t));
        device_match m{transport::tcp, tcp::target_text(t), std::nullopt, {}};
        tcp::label_match(m, "arp_cache", &c.mac);
        FUZZ_CHECK(m.info.at("source") == "arp_cache");
        FUZZ_CHECK(m.info.at("mac").size() == 17);
    }
    for (const auto& t : c.heuristic) FUZZ_CHECK(c.probed.contains(t));
    FUZZ_CHECK(c.probed.size() == c.arp.size() + c.heuristic.size());
    return 0;
}
