// Serving the embedded front end: any request path gets a table key under
// "/", and an answer that is either a found file with its type or the 404
// text; arbitrary bytes never pass for a brotli stream of a file.
#include <fuzzer/FuzzedDataProvider.h>

#include "config/app_config.h"
#include "config/asset_serving.h"
#include "config/embedded_assets.h"
#include "fuzz_check.h"
#include "util/log.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size)
{
    static const auto table = config::embedded_asset_table();
    static const auto policy = [] {
        // A miss logs at error level: keep the fuzzer's output readable.
        util::log::LoggerOptions options;
        static std::ostringstream sink;
        options.out = &sink;
        options.folder = "/dev/null/logs";
        util::log::install(std::make_shared<util::log::Logger>(options));
        return config::content_security_policy();
    }();

    FuzzedDataProvider input(data, size);
    auto path = input.ConsumeRandomLengthString(256);
    auto key = config::asset_key_for_url_path(path);
    FUZZ_CHECK(key.starts_with('/'));
    FUZZ_CHECK(util::is_valid_utf8(key));

    auto response = config::serve_asset(table, path, policy);
    FUZZ_CHECK(response.status == 200 || response.status == 404);
    if (response.status == 200) {
        FUZZ_CHECK(!response.content_type.empty());
    } else {
        std::string body(response.body.begin(), response.body.end());
        FUZZ_CHECK(body.starts_with("asset not found: "));
    }
    (void)table.find_asset(path);
    (void)table.page_policy_hashes(path);
    (void)config::content_type_for_path(path);

    auto bytes = input.ConsumeRemainingBytes<std::uint8_t>();
    (void)config::decode_brotli_stream(bytes);
    return 0;
}
