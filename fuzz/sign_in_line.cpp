// The command-line tool's sign-in line: an accepted state writes its
// answer with the tool's code unchanged, a refused one answers the tool's
// error text (even an empty one) or the unexpected-reply message, and the
// logged form of any line carries no control character and stays within
// its limit.
#include "bundled_tool/sign_in.h"
#include "fuzz_check.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size)
{
    auto line = fuzz::text_of(data, size);
    auto state = bundled_tool::parse_cli_sign_in_line(line);
    if (state) {
        // The answer is written only: it must be one JSON object carrying
        // its tag and, when pending, the tool's code unchanged.
        auto written = util::parse_json(records::to_json_text(*state));
        FUZZ_CHECK(written && written->is_object() && written->contains("state"));
        if (auto* pending = std::get_if<records::CliSignInPending>(&*state)) {
            FUZZ_CHECK(!pending->user_code.empty());
            FUZZ_CHECK((*written)["userCode"] == pending->user_code);
        }
    } else {
        // A failure carries the tool's own error text, which may be empty,
        // or the fixed unexpected-reply message.
        const auto& message = state.error().message();
        auto value = util::parse_json(util::trim_unicode(line));
        bool tool_text = value && value->is_object() && value->contains("error") && (*value)["error"].is_string()
            && (*value)["error"] == message;
        FUZZ_CHECK(tool_text || message == "The bundled CLI returned an unexpected sign-in response.");
    }

    auto logged = bundled_tool::loggable_tool_line(line);
    FUZZ_CHECK(!util::contains_control(logged));
    if (util::is_valid_utf8(line)) {
        FUZZ_CHECK(util::is_valid_utf8(logged));
        FUZZ_CHECK(util::count_scalars(logged) <= bundled_tool::k_logged_tool_line_limit + 1);
    }
    return 0;
}
