// What a fuzz target asserts: a broken property prints its reason and
// aborts, so libFuzzer keeps the input as a finding.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

namespace fuzz {

inline std::string_view text_of(const unsigned char* data, std::size_t size)
{
    return {reinterpret_cast<const char*>(data), size};
}

// A folder of the run's own, in memory where the system has such a place
// (the writers sync). libFuzzer ends without running exit handlers, so
// each run removes the folders of runs that are gone instead.
inline const std::filesystem::path& scratch_folder()
{
    namespace fs = std::filesystem;
    static const fs::path made = [] {
        std::error_code ec;
        fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
        const std::string prefix = "halvets-fuzz-";
        for (const auto& entry : fs::directory_iterator(base, ec)) {
            auto name = entry.path().filename().string();
            if (name.starts_with(prefix) && !fs::exists("/proc/" + name.substr(prefix.size()), ec))
                fs::remove_all(entry.path(), ec);
        }
        fs::path folder = base / (prefix + std::to_string(::getpid()));
        fs::create_directory(folder, ec);
        FUZZ_CHECK(!ec);
        return folder;
    }();
    // A seed run ends normally: its folder goes with it.
    static const bool removed_at_exit = std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(scratch_folder(), ec);
    }) == 0;
    (void)removed_at_exit;
    return made;
}

} // namespace fuzz
