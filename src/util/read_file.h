// The one reader of a whole file, for every file that a user, a
// repository or another program controls (and our own, which the user can
// replace as well): it never blocks on opening, accepts only a regular
// file, and reads at most a limit the caller gives, so a FIFO, a device or
// a link to /dev/zero is refused at once instead of hanging the caller or
// exhausting memory. Each caller treats a refusal as the file's owning
// Part says for a file it cannot read.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "util/result.h"

namespace util {

// A JSON or text configuration or record file, ours or another program's
// (a folder's ".halvets/config.json", "local-roots.json", the automation
// manifest, the preferences file, the login request, the user PATH file):
// a thousand times the largest real one.
inline constexpr std::size_t k_config_file_limit = std::size_t{4} << 20;
// A key-value store file, which holds what the page puts in its stores.
inline constexpr std::size_t k_store_file_limit = std::size_t{64} << 20;

// Whether the last component of the path may be a symbolic link.
enum class Links { Follow, Refuse };

// The whole of the regular file at `path`, at most `limit` bytes. It is
// opened O_RDONLY | O_NONBLOCK | O_CLOEXEC (and O_NOFOLLOW under
// Links::Refuse), looked at before it is opened so that a device is not
// even opened, and checked again with fstat once it is.
// Errors: NotFound when it does not exist; Invalid when it is neither a
// regular file nor a folder (a FIFO, a device, a socket), is larger than
// `limit` (also when it grows past it while read), or is a link under
// Links::Refuse ("Refusing to follow the symbolic link <path>"); Io with
// the errno for any other failure, EISDIR for a folder.
// Nothing read is left behind in freed memory (a secret stays private).
Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit, Links links = Links::Follow);

// The same for the entry `name` of the open folder `dir` (AT_FDCWD for the
// current folder); `path` names it in messages.
Result<std::string> read_file_at(int dir, const char* name, const std::filesystem::path& path, std::size_t limit,
    Links links);

} // namespace util
