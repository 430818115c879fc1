#include "util/atomic_file.h"

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace util {

namespace {

Result<void> make_private_dirs(const std::filesystem::path& dir)
{
    if (dir.empty())
        return {};
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec))
        return {};
    TRY(make_private_dirs(dir.parent_path()));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(Error::from_errno("Failed to create " + dir.string(), errno));
    return {};
}

Result<void> write_all(int fd, std::string_view data, const std::filesystem::path& path)
{
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(Error::from_errno("Failed to write " + path.string(), errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

} // namespace

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view contents)
{
    auto dir = path.parent_path();
    TRY(make_private_dirs(dir));

    std::random_device random;
    auto temp = path;
    temp += ".tmp-" + std::to_string(random());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail(Error::from_errno("Failed to create " + temp.string(), errno));
    auto written = write_all(fd, contents, temp);
    if (written && ::fsync(fd) != 0)
        written = fail(Error::from_errno("Failed to sync " + temp.string(), errno));
    ::close(fd);
    if (written && ::rename(temp.c_str(), path.c_str()) != 0)
        written = fail(Error::from_errno("Failed to replace " + path.string(), errno));
    if (!written) {
        ::unlink(temp.c_str());
        return written;
    }
    // The rename is durable only once the folder itself is synced.
    int dir_fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
    return {};
}

Result<std::string> read_file(const std::filesystem::path& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return fail(Error::not_found(path.string() + " does not exist"));
        return fail(Error::from_errno("Failed to open " + path.string(), errno));
    }
    std::string out;
    char buffer[65536];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int err = errno;
            ::close(fd);
            return fail(Error::from_errno("Failed to read " + path.string(), err));
        }
        if (n == 0)
            break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

} // namespace util
