// Deep links from a command line: a link is only ever one of the known
// schemes in lower case, the rest of the text unchanged, and reading the
// link again gives the link; only a link that is not UTF-8 is refused.
#include <fuzzer/FuzzedDataProvider.h>

#include "app/run.h"
#include "fuzz_check.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    const std::vector<std::string> schemes {"halvets", "halvets-dev"};
    std::vector<std::string> args {"halvets-desktop"};
    for (int n = input.ConsumeIntegralInRange(0, 2); n > 0; --n)
        args.push_back(input.ConsumeRandomLengthString(64));
    args.push_back(input.ConsumeRemainingBytesAsString());

    auto links = app::deep_links_from_args(args, schemes);
    if (!links) {
        FUZZ_CHECK(args.size() == 2 && !util::is_valid_utf8(args[1]));
        return 0;
    }
    if (links->empty())
        return 0;
    FUZZ_CHECK(args.size() == 2 && links->size() == 1);
    const auto& link = links->front();
    FUZZ_CHECK(util::is_valid_utf8(link));
    auto colon = link.find(':');
    FUZZ_CHECK(colon != std::string::npos);
    FUZZ_CHECK(std::find(schemes.begin(), schemes.end(), link.substr(0, colon)) != schemes.end());
    FUZZ_CHECK(link.substr(colon) == args[1].substr(colon));
    auto again = app::deep_links_from_args({args[0], link}, schemes);
    FUZZ_CHECK(again && *again == *links);
    return 0;
}
