// Menu accelerators: what parses writes back in the canonical spelling and
// parses again to the same modifiers and key.
#include "fuzz_check.h"
#include "shell/menu.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size)
{
    std::string text(fuzz::text_of(data, size));
    auto accelerator = shell::parse_accelerator(text);
    if (!accelerator)
        return 0;
    FUZZ_CHECK(!accelerator->key.empty());
    std::string canonical;
    if (accelerator->control)
        canonical += "CmdOrCtrl+";
    if (accelerator->shift)
        canonical += "Shift+";
    if (accelerator->alt)
        canonical += "Alt+";
    canonical += accelerator->key;
    auto again = shell::parse_accelerator(canonical);
    FUZZ_CHECK(again);
    FUZZ_CHECK(again->control == accelerator->control && again->shift == accelerator->shift
        && again->alt == accelerator->alt && again->key == accelerator->key);
    return 0;
}
