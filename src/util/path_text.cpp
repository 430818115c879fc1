/*
 * Turns a path's native bytes into UTF-8 by lossy decoding.
 */
#include "util/path_text.h"

#include "util/text.h"

namespace util {

std::string path_text(const std::filesystem::path& path) { return decode_utf8_lossy(path.native()); }

} // namespace util
