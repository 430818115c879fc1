// Desktop window session records: a remembered desktop window and its role.
#pragma once

#include <optional>
#include <string>

#include "records/json_form.h"

namespace records {

// Declares the record for one window and the trait specialisations through which the generic
// reader and writer convert it, and its role, to and from JSON.
enum class DesktopWindowSessionRole { Workspace, Settings, AccountPortal };

template<>
struct EnumTraits<DesktopWindowSessionRole> {
    // Names stand in enumerator order, so a new role needs its name at the matching position and a
    // larger array size.
    static constexpr std::array<std::string_view, 3> names = {"workspace", "settings", "account-portal"};
};

struct DesktopWindowSessionEntry {
    std::string label;
    DesktopWindowSessionRole role = DesktopWindowSessionRole::Workspace;
    std::string route;
    std::string workspace;
    std::optional<std::string> title;

    bool operator==(const DesktopWindowSessionEntry&) const = default;
};

template<>
struct RecordTraits<DesktopWindowSessionEntry> {
    using R = DesktopWindowSessionEntry;
    static constexpr std::string_view name = "DesktopWindowSessionEntry";
    // This order is also that of the written text and the array form.
    static constexpr auto fields = std::make_tuple(
        required("label", &R::label),
        required("role", &R::role),
        required("route", &R::route),
        required("workspace", &R::workspace),
        optional("title", &R::title));
};

} // namespace records
