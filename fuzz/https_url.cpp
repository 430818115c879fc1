// The strict https URL parser: what it accepts prints back as canonical
// text that parses to the same URL, holds nothing a browser would rewrite,
// and a host lies within a domain only as itself or a subdomain.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "fuzz_check.h"
#include "util/https_url.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    auto domain = input.ConsumeRandomLengthString(32);
    auto text = input.ConsumeRemainingBytesAsString();

    auto url = util::parse_https_url(text);
    if (!url)
        return 0;
    for (char c : url->host)
        FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.');
    FUZZ_CHECK(!url->host.empty() && url->path.starts_with("/"));
    for (char c : url->text())
        FUZZ_CHECK(c > 0x20 && c < 0x7F && c != '\\');
    FUZZ_CHECK(url->path.find("/./") == std::string::npos && url->path.find("/../") == std::string::npos);
    FUZZ_CHECK(!url->path.ends_with("/.") && !url->path.ends_with("/.."));

    auto again = util::parse_https_url(url->text());
    FUZZ_CHECK(again && *again == *url);

    FUZZ_CHECK(util::host_within(url->host, url->host));
    if (util::host_within(url->host, domain))
        FUZZ_CHECK(url->host == domain || (url->host.size() > domain.size() && url->host.ends_with("." + domain)));
    return 0;
}
