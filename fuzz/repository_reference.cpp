// Repository references: what the page sends and what a working tree's
// remote holds. A canonical clone URL reads back as the same reference,
// and whatever strict mode accepts, lenient mode reads alike.
#include <string>

#include "fuzz_check.h"
#include "repository/reference.h"

namespace {

using repository::ReferenceMode;

void check(std::string_view text, ReferenceMode mode)
{
    auto parsed = repository::parse_repository_reference(text, mode);
    if (!parsed) {
        FUZZ_CHECK(!parsed.error().message().empty());
        return;
    }
    FUZZ_CHECK(!parsed->fingerprint.empty());
    FUZZ_CHECK(!repository::has_unsafe_path_segment(parsed->fingerprint));
    for (char c : parsed->fingerprint)
        FUZZ_CHECK(static_cast<unsigned char>(c) > 0x20 && c != 0x7F);
    if (parsed->clone_url) {
        auto again = repository::parse_repository_reference(*parsed->clone_url, mode);
        FUZZ_CHECK(again && *again == *parsed);
    }
    if (mode == ReferenceMode::Strict) {
        auto lenient = repository::parse_repository_reference(text, ReferenceMode::Lenient);
        FUZZ_CHECK(lenient && *lenient == *parsed);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size)
{
    auto text = fuzz::text_of(data, size);
    check(text, ReferenceMode::Strict);
    check(text, ReferenceMode::Lenient);
    return 0;
}
