/*
 * Keeps a child's descriptors clear of 0, 1 and 2 and closes the ones it should not inherit. Pipe
 * ends and the null device pass through above_stdio(), which takes over the number it is given; a
 * failure travels on as a negative number.
 */
#include "platform/descriptors.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace platform {

int above_stdio(int fd)
{
    if (fd < 0 || fd > 2)
        return fd;
    // The low number is closed even when the duplication fails, so the caller never closes fd
    // itself.
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

bool make_pipe(util::UniqueFd& read_end, util::UniqueFd& write_end)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    read_end.reset(above_stdio(fds[0]));
    write_end.reset(above_stdio(fds[1]));
    return read_end && write_end;
}

int descriptor_limit()
{
    long open_max = ::sysconf(_SC_OPEN_MAX);
    return open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;
}

void close_all_but(int* keep, int count)
{
    // Sorts in place, without allocating, so that the gaps between neighbours are the ranges to
    // close.
    for (int i = 1; i < count; ++i) {
        for (int j = i; j > 0 && keep[j - 1] > keep[j]; --j)
            std::swap(keep[j - 1], keep[j]);
    }
    unsigned from = 0;
    // With keep {5, 9} this closes 0 to 4, 6 to 8, then 10 upwards. Adjacent or repeated numbers
    // leave no gap and are skipped.
    for (int i = 0; i <= count; ++i) {
        unsigned to = i < count ? static_cast<unsigned>(keep[i]) : ~0U;
        if (to > from && ::syscall(SYS_close_range, from, to - 1, 0U) != 0 && errno == ENOSYS) {
            for (unsigned fd = from; fd < to && fd < 65536; ++fd)
                ::close(static_cast<int>(fd));
        }
        if (i < count)
            from = static_cast<unsigned>(keep[i]) + 1;
    }
}

int inherited_or_null(int fd, int flags)
{
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    return copy >= 0 ? copy : above_stdio(::open("/dev/null", flags | O_CLOEXEC));
}

} // namespace platform
