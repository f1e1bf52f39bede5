// Internal: the parsing half of the neighbour-table dump, a pure function over the
// bytes of one received rtnetlink datagram (exposed for the fuzz targets and tests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tessul/platform/neighbors.hpp"

namespace tessul {

// The sequence number the dump request carries; only messages with it are read.
inline constexpr std::uint32_t neighbor_dump_sequence = 1;

enum class batch_outcome { more, done, failed };

// The messages of one received datagram, rows appended to `rows`: `done` at
// NLMSG_DONE, `failed` at NLMSG_ERROR or a malformed message (rows appended before it
// stay), `more` when the datagram ends without either.
batch_outcome parse_neighbor_batch(const std::uint8_t* data, std::size_t size,
                                   std::vector<neighbor_row>& rows);

}  // namespace tessul
