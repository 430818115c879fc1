// The user PATH file: whatever its reader accepts, the writer writes back
// (empty entries left out) and the reader reads as written; the planner's
// value is written and read back too, and planning again changes nothing.
#include <fuzzer/FuzzedDataProvider.h>

#include <filesystem>
#include <fstream>

#include "bundled_tool/user_path.h"
#include "fuzz_check.h"

namespace {

namespace fs = std::filesystem;


std::string without_empty_entries(std::string_view value)
{
    std::string out;
    std::size_t start = 0;
    while (start <= value.size()) {
        auto colon = value.find(':', start);
        auto end = colon == std::string_view::npos ? value.size() : colon;
        if (end > start) {
            if (!out.empty())
                out += ':';
            out.append(value.substr(start, end - start));
        }
        start = end + 1;
    }
    return out;
}

// Written `value` reads back as written.
void check_written(std::string_view value, bool must_write)
{
    const fs::path file = fuzz::scratch_folder() / "written.conf";
    auto written = bundled_tool::write_user_path(file, value);
    FUZZ_CHECK(written || !must_write);
    if (!written)
        return;
    auto read = bundled_tool::read_user_path(file);
    FUZZ_CHECK(read);
    FUZZ_CHECK(*read == without_empty_entries(value));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    const std::string tool = "/opt/halvets/bin";
    std::optional<std::string> shim;
    switch (input.ConsumeIntegralInRange(0, 2)) {
    case 1: shim = "/home/u/.local/halvets"; break;
    case 2: shim = input.ConsumeRandomLengthString(24); break;
    default: break;
    }
    bool whole_file = input.ConsumeBool();
    auto contents = input.ConsumeRemainingBytesAsString();

    // A value straight to the writer.
    if (!whole_file)
        check_written(contents, false);

    const fs::path file = fuzz::scratch_folder() / "read.conf";
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        << (whole_file ? contents : "PATH=" + contents + ":${PATH}\n");
    auto current = bundled_tool::read_user_path(file);
    if (!current)
        return 0;
    check_written(*current, true);

    std::optional<std::string_view> shim_view;
    if (shim)
        shim_view = *shim;
    auto planned = bundled_tool::plan_user_path(*current, tool, shim_view);
    if (!planned || planned->size() > bundled_tool::k_user_path_limit)
        return 0;
    check_written(*planned, true);
    FUZZ_CHECK(!bundled_tool::plan_user_path(without_empty_entries(*planned), tool, shim_view));
    return 0;
}
