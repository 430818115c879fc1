// The application's badge: a count shown on its icon in the dock or
// launcher.
//
// Thread-safety: implementations may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "util/result.h"

namespace platform {

class Badge {
public:
    virtual ~Badge() = default;
    // Shows `count` on the application's icon; none removes the badge.
    virtual util::Result<void> set_count(std::optional<std::uint32_t> count) = 0;
};

// The launcher-entry signal on the session bus, for the desktop entry
// `desktop_file` ("<id>.desktop"). Docks that show counts listen to it;
// where none listens, the signal changes nothing. Fails when there is no
// session bus.
std::unique_ptr<Badge> make_launcher_entry_badge(std::string desktop_file);

} // namespace platform
