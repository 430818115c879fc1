// The tool's login-request file: a match needs the file to read as the
// record, the same normalised code and an expiry past the bound; a match
// holds for every earlier bound.
#include <fuzzer/FuzzedDataProvider.h>

#include <filesystem>
#include <fstream>

#include "bundled_tool/login_request.h"
#include "fuzz_check.h"
#include "records/bundled_tool.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    auto code = input.ConsumeRandomLengthString(16);
    auto bound = input.ConsumeIntegral<std::uint64_t>();
    auto contents = input.ConsumeRemainingBytesAsString();
    std::ofstream(fuzz::scratch_folder() / bundled_tool::k_login_request_file_name, std::ios::binary | std::ios::trunc) << contents;

    auto normal = bundled_tool::normalize_user_code(code);
    for (char c : normal)
        FUZZ_CHECK((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
    FUZZ_CHECK(bundled_tool::normalize_user_code(normal) == normal);

    bool matches = bundled_tool::login_request_matches(fuzz::scratch_folder(), code, bound);
    if (!matches)
        return 0;
    auto request = records::read_from_text<records::LoginRequestFile>(contents);
    FUZZ_CHECK(request);
    FUZZ_CHECK(!normal.empty() && bundled_tool::normalize_user_code(request->user_code) == normal);
    FUZZ_CHECK(request->expires_at_ms > bound);
    FUZZ_CHECK(bundled_tool::login_request_matches(fuzz::scratch_folder(), code, 0));
    return 0;
}
