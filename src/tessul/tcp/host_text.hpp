// A host given by its text (a preferred host, or an address a multicast stage
// reported): the text, and the address when the text is one.
#pragma once

#include <asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tessul::tcp {

// Reads "a.b.c.d" or "[v6]" (with an optional %scope inside the brackets) as an
// address; nothing when the text is not such a literal (it is then a name to resolve).
std::optional<asio::ip::address> literal_host(std::string_view text);

struct host_name {
    std::string text;                          // as given: the matches' "hostname"
    std::optional<asio::ip::address> literal;  // nothing: resolve `text`

    static host_name read(std::string text) {
        auto literal = literal_host(text);
        return {std::move(text), literal};
    }
};

}  // namespace tessul::tcp
