// A host's text read as a literal address (else it goes to the resolver): what is
// accepted prints and reads back as the same address.
#include "tessul/tcp/host_text.hpp"
#include "fuzz_check.hpp"

using namespace tessul;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(fuzz::as_text(data, size));
    auto a = tcp::literal_host(text);
    if (!a) return 0;
    FUZZ_CHECK(!text.empty());
    const std::string printed = a->is_v4() ? a->to_string() : "[" + a->to_string() + "]";
    auto again = tcp::literal_host(printed);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *a);
    return 0;
}
