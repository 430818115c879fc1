// The strict JSON reader: what it accepts reads back the same from its
// compact form, and it accepts what nlohmann accepts, apart from the
// limits it adds on purpose. Any bytes written as a string read back, as
// themselves when they are UTF-8.
#include <cstring>

#include "fuzz_check.h"
#include "util/json_text.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size)
{
    auto text = fuzz::text_of(data, size);
    auto value = util::parse_json(text);
    auto strict = util::parse_json(text, util::DuplicateKeys::Reject);
    FUZZ_CHECK(!strict || value);
    if (strict)
        FUZZ_CHECK(*strict == *value);

    std::string written;
    util::append_json_string(written, text);
    auto read = util::parse_json(written);
    FUZZ_CHECK(read && read->is_string());
    FUZZ_CHECK((read->get<std::string>() == text) == util::is_valid_utf8(text));

    util::JsonTextReader reader(text);
    bool skipped = reader.skip_value() && reader.finish();
    FUZZ_CHECK(skipped == value.has_value());

    if (value) {
        auto compact = util::to_compact_json(*value);
        auto again = util::parse_json(compact);
        FUZZ_CHECK(again);
        FUZZ_CHECK(*again == *value);
        FUZZ_CHECK(util::to_compact_json(*again) == compact);
    }

    // nlohmann reads up to a NUL as a C string would, and skips a byte
    // order mark; our reader refuses numbers out of a double's range and
    // nesting past its limit.
    if (std::memchr(data, 0, size) || text.starts_with("\xEF\xBB\xBF"))
        return 0;
    if (!value) {
        const auto& message = value.error().message();
        if (message.starts_with("number out of range") || message.starts_with("recursion limit exceeded"))
            return 0;
    }
    bool accepted = util::Json::accept(text);
    FUZZ_CHECK(accepted == value.has_value());
    if (value)
        FUZZ_CHECK(util::Json::parse(text) == *value);
    return 0;
}
