// How long the user has not touched keyboard or pointer.
//
// Thread-safety: implementations may be called from the main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace platform {

class IdleSource {
public:
    virtual ~IdleSource() = default;
    // Milliseconds since the last user input, or none where that can't be read.
    virtual std::optional<std::uint64_t> idle_ms() = 0;
};

// The X screen-saver extension on the current display; none without one.
std::unique_ptr<IdleSource> make_x11_idle_source();

} // namespace platform
