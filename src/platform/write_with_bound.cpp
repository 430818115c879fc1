/*
 * Writes all the bytes to a descriptor by alternating non-blocking writes with polls, until done,
 * cancelled by a watched descriptor, failed or out of time.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace platform {

util::Result<void> write_with_bound(int fd, std::string_view bytes, std::chrono::milliseconds bound,
    std::span<const int> watched, const Clock& clock)
{
    int flags = ::fcntl(fd, F_GETFL);
    // A blocking write larger than the pipe's free room would sleep past the deadline and miss a
    // cancel; the flag stays set on return.
    if (flags >= 0 && !(flags & O_NONBLOCK))
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    std::vector<pollfd> fds{{fd, POLLOUT, 0}};
    for (int w : watched)
        fds.push_back({w, POLLIN, 0});
    // Negative descriptors are left out by poll itself.
    auto signalled = [&fds] { return fds.size() > 1 && ::poll(fds.data() + 1, fds.size() - 1, 0) > 0; };
    const auto deadline = clock.now() + bound;
    while (!bytes.empty()) {
        // Asked before each write, so a cancel wins even while the reader keeps up; a hang-up on a
        // watched descriptor counts too.
        if (signalled())
            return util::fail(util::Error::cancelled("stdin: " + util::errno_text(ECANCELED)));
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            return util::fail(util::Error::from_errno("stdin", errno));
        // Reached when the write took nothing. With 0.3 ms left the poll below gets 1, since 0
        // would spin.
        auto left = clock.real_wait_until(deadline);
        if (left <= Clock::duration::zero())
            return util::fail(util::Error::from_errno("stdin", ETIMEDOUT));
        // A bounded wait, so a clock that runs at another speed is asked again.
        auto wait = std::min(std::chrono::ceil<std::chrono::milliseconds>(left), std::chrono::milliseconds(1000));
        ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
    }
    return {};
}

} // namespace platform
