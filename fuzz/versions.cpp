// Semantic versions: only the canonical "MAJOR.MINOR.PATCH" text parses,
// so a parsed version prints back as the text it came from.
#include <string>

#include "config/app_config.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size)
{
    auto text = fuzz::text_of(data, size);
    auto version = config::parse_semantic_version(text);
    if (!version)
        return 0;
    auto printed = std::to_string(version->major) + "." + std::to_string(version->minor) + "."
        + std::to_string(version->patch);
    FUZZ_CHECK(printed == text);
    return 0;
}
