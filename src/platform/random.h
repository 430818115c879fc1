// Random bytes from the kernel's cryptographic generator.
//
// Thread-safety: safe from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <span>

#include "util/result.h"

namespace platform {

// Fills all of `out` with getrandom(2). Fails rather than hand back a
// buffer that was not completely filled.
util::Result<void> fill_random(std::span<std::byte> out);

// A source of random bytes; fill_random in production, a fake in tests.
using RandomFill = std::function<util::Result<void>(std::span<std::byte>)>;

} // namespace platform
