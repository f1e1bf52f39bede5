// The runtime's environment variables: TESSUL_WORKER_THREADS and TESSUL_THREAD_NAME
// values (FF 00 between them; first byte: which are set and the processor count),
// and the UTF-8 check that decides whether a value counts as set.
#include "tessul/core/runtime_env.hpp"
#include "fuzz_check.hpp"
#include "tessul/core/number.hpp"

using namespace tessul;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const auto fields = fuzz::split_fields(fuzz::as_text(data + 1, size - 1), 2);
    const bool workers_set = data[0] & 1, name_set = data[0] & 2;
    const unsigned cpus = data[0] >> 2;
    const std::string workers(fields[0]);
    const std::string name(fields.size() > 1 ? fields[1] : std::string_view());

    for (const auto& f : fields) FUZZ_CHECK(is_valid_utf8(f) == fuzz::valid_utf8(f));

    const auto s = read_runtime_settings(
        [&](std::string_view var) -> std::optional<std::string> {
            if (var == worker_threads_var)
                return workers_set ? std::optional(workers) : std::nullopt;
            if (var == thread_name_var) return name_set ? std::optional(name) : std::nullopt;
            FUZZ_CHECK(false);
            return std::nullopt;
        },
        cpus);
    const std::uint64_t fallback = cpus == 0 ? 2 : std::min(cpus, 2u);
    const auto parsed = parse_uint(workers, 10, ~std::uint64_t{0});
    if (!workers_set) {
        FUZZ_CHECK(s.worker_threads == fallback && !s.diagnostic);
    } else if (parsed) {
        FUZZ_CHECK(s.worker_threads == *parsed && !s.diagnostic);
    } else {
        FUZZ_CHECK(s.worker_threads == fallback && s.diagnostic);
        FUZZ_CHECK(s.diagnostic->value == workers);
        FUZZ_CHECK(s.diagnostic->error == describe(parsed.error()));
    }
    FUZZ_CHECK(s.thread_name == (name_set ? name : std::string(default_thread_name)));
    return 0;
}
