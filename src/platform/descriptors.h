// Pipes and descriptors for starting children (internal to src/platform).
// A keeper calls close_all_but() after its fork: it makes system calls only.
#pragma once

#include "util/unique_fd.h"

namespace platform {

// Keeps the standard descriptor numbers free, so the child's dup2 onto
// 0, 1 and 2 can't clobber a source descriptor.
int above_stdio(int fd);

// A close-on-exec pipe, both ends above the standard descriptors.
bool make_pipe(util::UniqueFd& read_end, util::UniqueFd& write_end);

// The highest descriptor number to mark by hand where close_range is missing.
int descriptor_limit();

// Closes every descriptor but those in `keep` (each above 2).
void close_all_but(int* keep, int count);

// A copy of our standard descriptor `fd`, or the null device when it is closed.
int inherited_or_null(int fd, int flags);

} // namespace platform
