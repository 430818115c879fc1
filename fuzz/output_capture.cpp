// What a set-up run's output becomes: the kept lines do not depend on how
// the output was cut into chunks, are clean, bounded text; a sign-in
// address, once found, is an https address on an allowed domain that the
// output held as written, and is never replaced.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "ai_tools/output_capture.h"
#include "fuzz_check.h"
#include "util/https_url.h"
#include "util/text.h"

namespace {

// Runs after every chunk, so the limits must hold in the middle of the output and not only at its
// end.
void check_lines(const ai_tools::ToolSetupOutput& output)
{
    FUZZ_CHECK(output.lines.size() <= ai_tools::k_kept_output_lines);
    FUZZ_CHECK(output.partial_line.size() <= ai_tools::k_max_partial_line);
    for (const auto& line : output.lines) {
        FUZZ_CHECK(!line.empty());
        // Lossy decoding changes text that is not UTF-8, so an unchanged line is valid.
        FUZZ_CHECK(util::decode_utf8_lossy(line) == line);
        std::size_t pos = 0, characters = 0;
        while (pos < line.size()) {
            // Moves pos past the character it reads, which is what ends the loop. The limit below
            // therefore counts characters, not bytes.
            char32_t c = util::next_scalar(line, pos);
            FUZZ_CHECK(!util::is_control(c));
            ++characters;
        }
        FUZZ_CHECK(characters <= ai_tools::k_max_line_characters);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size)
{
    static const auto domains = [] {
        auto standard = ai_tools::standard_sign_in_domains();
        standard.push_back("example.com");
        return standard;
    }();
    auto whole = fuzz::text_of(data, size);

    // The reference result: the whole output given as a single chunk.
    ai_tools::ToolSetupOutput at_once;
    ai_tools::collect_output_lines(at_once, whole);

    // Reads the same bytes as the output itself, so one input decides both the text and where it
    // is cut.
    FuzzedDataProvider cuts(data, size);
    ai_tools::ToolSetupOutput chunked;
    std::string buffer;
    std::size_t at = 0;
    while (at < whole.size()) {
        // A length of at least 1 keeps the loop moving. Once the provider is empty, the rest goes
        // as one chunk.
        std::size_t length = cuts.remaining_bytes() > 0
            ? cuts.ConsumeIntegralInRange<std::size_t>(1, 64)
            : whole.size() - at;
        auto chunk = whole.substr(at, length);
        // Adds the real size, as substr stops at the end: at 8 of 10 bytes, a length of 64 gives a
        // chunk of 2.
        at += chunk.size();
        ai_tools::collect_output_lines(chunked, chunk);
        check_lines(chunked);

        // Copied before the call so that a change to an address already found shows up.
        auto before = chunked.sign_in_url;
        ai_tools::capture_sign_in_url(chunked, buffer, chunk, domains);
        if (before)
            FUZZ_CHECK(chunked.sign_in_url == before);
        // The buffer's limit is only required while the search is still going on.
        if (!chunked.sign_in_url)
            FUZZ_CHECK(buffer.size() <= ai_tools::k_sign_in_capture_keep);
    }
    FUZZ_CHECK(chunked.lines == at_once.lines && chunked.partial_line == at_once.partial_line);

    if (chunked.sign_in_url) {
        const auto& address = *chunked.sign_in_url;
        // Searched in the uncut output, so an address split between chunks must have been joined
        // without loss.
        FUZZ_CHECK(whole.find(address) != std::string_view::npos);
        auto url = util::parse_https_url(address);
        FUZZ_CHECK(url);
        bool allowed = false;
        for (const auto& domain : domains)
            allowed = allowed || util::host_within(url->host, domain);
        FUZZ_CHECK(allowed);
    }
    return 0;
}
