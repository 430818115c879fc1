#include "util/read_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "util/unique_fd.h"

namespace util {

namespace {

// Reads start in a buffer of the size fstat gives; files that say 0
// (those of /proc) start here.
constexpr std::size_t k_first_read = 4096;

Error link_refused(const std::filesystem::path& path)
{
    return Error::invalid("Refusing to follow the symbolic link " + path.string());
}

// A folder fails as reading it would (EISDIR), so callers that show the
// system's error show that one; other kinds have no errno of their own.
Error not_regular(const std::filesystem::path& path, mode_t mode)
{
    if (S_ISDIR(mode))
        return Error::from_errno("Failed to read " + path.string(), EISDIR);
    return Error::invalid(path.string() + " is not a regular file");
}

Error too_large(const std::filesystem::path& path, std::size_t limit)
{
    return Error::invalid(path.string() + " is larger than " + std::to_string(limit) + " bytes");
}

Error failed(const char* what, const std::filesystem::path& path, int err)
{
    if (err == ENOENT)
        return Error::not_found(path.string() + " does not exist");
    return Error::from_errno(std::string(what) + " " + path.string(), err);
}

void wipe(std::string& text)
{
    ::explicit_bzero(text.data(), text.size());
    text.clear();
}

// The regular file open as `fd`, at most `limit` bytes, read to its end.
Result<std::string> read_open_file(int fd, const std::filesystem::path& path, std::size_t limit)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return fail(failed("Failed to read", path, errno));
    if (!S_ISREG(st.st_mode))
        return fail(not_regular(path, st.st_mode));
    auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
    if (size > limit)
        return fail(too_large(path, limit));
    // One byte over the limit tells a file that grew past it from one that
    // ends exactly there.
    const std::size_t ceiling = limit < std::numeric_limits<std::size_t>::max() ? limit + 1 : limit;
    std::string out(std::min(std::max<std::size_t>(size + 1, k_first_read), ceiling), '\0');
    std::size_t used = 0;
    while (true) {
        if (used == out.size()) {
            if (used >= ceiling) {
                wipe(out);
                return fail(too_large(path, limit));
            }
            // Grown by hand, so that the old buffer is wiped, not just freed.
            std::string bigger(std::min(out.size() * 2, ceiling), '\0');
            std::memcpy(bigger.data(), out.data(), used);
            wipe(out);
            out.swap(bigger);
        }
        ssize_t n = ::read(fd, out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int err = errno;
            wipe(out);
            return fail(failed("Failed to read", path, err));
        }
        if (n == 0)
            break;
        used += static_cast<std::size_t>(n);
    }
    if (used > limit) {
        wipe(out);
        return fail(too_large(path, limit));
    }
    out.resize(used);
    return out;
}

} // namespace

Result<std::string> read_file_at(int dir, const char* name, const std::filesystem::path& path, std::size_t limit,
    Links links)
{
    // Looked at first, so that a device (a tty, a watchdog) named here is
    // never opened at all; the fstat below still decides.
    struct stat st;
    if (::fstatat(dir, name, &st, links == Links::Refuse ? AT_SYMLINK_NOFOLLOW : 0) != 0)
        return fail(failed("Failed to open", path, errno));
    if (S_ISLNK(st.st_mode))
        return fail(link_refused(path));
    if (!S_ISREG(st.st_mode))
        return fail(not_regular(path, st.st_mode));
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (links == Links::Refuse ? O_NOFOLLOW : 0);
    UniqueFd fd(::openat(dir, name, flags));
    if (!fd) {
        int err = errno;
        // A link put there since: O_NOFOLLOW fails it with ELOOP.
        if (err == ELOOP && links == Links::Refuse)
            return fail(link_refused(path));
        return fail(failed("Failed to open", path, err));
    }
    return read_open_file(fd.get(), path, limit);
}

Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit, Links links)
{
    // The system would take a NUL as the name's end, and read another file.
    if (path.native().find('\0') != std::string::npos)
        return fail(Error::invalid("Invalid file name " + path.string()));
    return read_file_at(AT_FDCWD, path.c_str(), path, limit, links);
}

} // namespace util
