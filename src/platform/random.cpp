/*
 * Fills the caller's buffer from getrandom() in a loop: an offset moves on by what each call
 * returned, and success is reported only once it reaches the buffer's size. An empty buffer
 * succeeds without a call.
 */
#include "platform/random.h"

#include <algorithm>
#include <cerrno>
#include <sys/random.h>

namespace platform {

util::Result<void> fill_random(std::span<std::byte> out)
{
    std::size_t filled = 0;
    while (filled < out.size()) {
        // Reads above 256 bytes may be cut short by signals; ask in chunks.
        std::size_t want = std::min<std::size_t>(out.size() - filled, 256);
        ssize_t n = ::getrandom(out.data() + filled, want, 0);
        if (n < 0) {
            // An interrupted call delivered nothing, so the same chunk is asked for again.
            if (errno == EINTR)
                continue;
            return util::fail(util::Error::from_errno("failed to generate random bytes", errno));
        }
        if (n == 0)
            return util::fail(util::Error::io("failed to generate random bytes: the generator returned nothing"));
        filled += static_cast<std::size_t>(n);
    }
    return {};
}

} // namespace platform
