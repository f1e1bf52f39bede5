// SipHash-1-3, the keyed hash behind DeviceMatch.__hash__.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tessul {

// Streaming SipHash-1-3 (one compression round, three finalisation rounds).
class siphash13 {
public:
    explicit siphash13(std::uint64_t k0 = 0, std::uint64_t k1 = 0) noexcept;
    void write(const void* data, std::size_t size) noexcept;
    void write_u64_le(std::uint64_t v) noexcept;
    void write_u8(std::uint8_t v) noexcept { write(&v, 1); }
    [[nodiscard]] std::uint64_t finish() const noexcept;

private:
    void compress(std::uint64_t m) noexcept;

    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t tail_ = 0;  // pending bytes, little-endian
    std::size_t ntail_ = 0;
    std::size_t length_ = 0;
};

}  // namespace tessul
