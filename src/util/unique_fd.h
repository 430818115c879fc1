// An owned file descriptor: closed once, when the owner is reset or
// destroyed while it holds one (a negative one is none).
//
// Thread-safety: a plain value; one thread at a time.
#pragma once

#include <unistd.h>

#include "util/handle.h"

namespace util {

struct FdTraits {
    using Value = int;
    static constexpr int none() { return -1; }
    static constexpr bool valid(int fd) { return fd >= 0; }
    static void release(int fd) { ::close(fd); }
};

using UniqueFd = UniqueValue<FdTraits>;

} // namespace util
