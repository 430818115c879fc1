// The update package reader: whatever the archive holds, an unpack that
// succeeds wrote only plain files and folders below its own folder.
#include <filesystem>
#include <fstream>

#include "fuzz_check.h"
#include "updater/package.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size)
{
    namespace fs = std::filesystem;
    const fs::path archive = fuzz::scratch_folder() / "package.tar";
    const fs::path into = fuzz::scratch_folder() / "unpacked";
    std::error_code ec;
    fs::remove_all(into, ec);
    fs::create_directory(into, ec);
    FUZZ_CHECK(!ec);
    std::ofstream(archive, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

    // Small limits keep each run quick; the checks do not depend on them.
    updater::UnpackLimits limits{.max_total_bytes = 1 << 20, .max_entries = 256};
    auto unpacked = updater::unpack_package(archive, into, limits);
    if (!unpacked) {
        FUZZ_CHECK(!unpacked.error().message().empty());
        return 0;
    }
    for (auto it = fs::recursive_directory_iterator(into, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        auto status = fs::symlink_status(it->path());
        FUZZ_CHECK(fs::is_regular_file(status) || fs::is_directory(status));
        FUZZ_CHECK((status.permissions() & (fs::perms::set_uid | fs::perms::set_gid | fs::perms::sticky_bit))
            == fs::perms::none);
        auto relative = it->path().lexically_relative(into);
        FUZZ_CHECK(!relative.empty() && *relative.begin() != "..");
    }
    FUZZ_CHECK(!ec);
    return 0;
}
