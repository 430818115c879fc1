// A path as the text shown to the page and written to logs.
//
// Thread-safety: pure function.
#pragma once

#include <filesystem>
#include <string>

namespace util {

// The path's bytes as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

} // namespace util
