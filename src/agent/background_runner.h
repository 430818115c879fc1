// The background runner settings: the user's wish to keep the agent service
// running as a login item, kept in "agent-background.json" through the
// application's key-value stores, and the operating system's login items,
// of which none exists here: their status is always "unsupported", so no
// item is ever registered or removed and the delegation service always
// runs the agent service as the application's own child.
//
// Thread-safety: any thread. No lock of its own: each step opens the
// store, reads or changes it and saves it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "records/ai_setup.h"
#include "util/kv_store.h"
#include "util/result.h"

namespace agent {

inline constexpr std::string_view k_background_store = "agent-background.json";
inline constexpr std::string_view k_wanted_key = "background.wanted";
inline constexpr std::string_view k_off_since_key = "background.offSince";

inline constexpr std::string_view k_move_to_applications
    = "Move Halvets.app to Applications to run it in the background.";

// The login items of the operating system; the development build's answers
// differ only in their texts. Chosen afresh for every use.
class LoginItemService {
public:
    // The development build's for an identifier ending ".dev".
    explicit LoginItemService(std::string_view identifier);

    records::BackgroundRegistrationStatus status() const;
    // Registering and removing an item are never reached: nothing asks for
    // them while the status is "unsupported".
    util::Result<void> open_settings() const;

private:
    bool m_development;
};

// Whether the executable runs from a place the runner refuses (a
// quarantine copy, by an exact, case-sensitive test); true when its path is
// unknown.
bool is_app_translocated(const std::optional<std::string>& executable_path);

class BackgroundRunner {
public:
    struct Environment {
        // The running executable's path; none when it can't be determined.
        std::function<std::optional<std::string>()> executable_path;
        std::function<std::chrono::system_clock::time_point()> wall_clock;

        // /proc/self/exe and the system clock.
        static Environment standard();
    };

    BackgroundRunner(std::shared_ptr<util::KvStores> stores, std::string identifier,
        Environment environment = Environment::standard());

    // The stored wish; false when the store can't be opened or holds no boolean.
    bool read_background_wanted() const;
    // Saves only a change; a store that can't be opened or saved is skipped.
    void write_background_wanted(bool wanted) const;
    // Whole seconds since 1970 for a time at or after it; none (or earlier)
    // removes the key. Always saves.
    void write_background_off_since(std::optional<std::chrono::system_clock::time_point> time) const;
    // Stores `wanted` when HOME is set and not empty; registers nothing.
    void reconcile_background_registration(bool wanted) const;

    records::AgentBackgroundStatus background_runner_status() const;
    // The runner counts as enabled only for "enabled", which never happens here.
    bool background_runner_enabled() const;

    // The page's commands.
    util::Result<records::AgentBackgroundStatus> enable() const;
    records::AgentBackgroundStatus disable() const;
    util::Result<void> open_login_items_settings() const;

private:
    LoginItemService login_items() const { return LoginItemService(m_identifier); }
    std::shared_ptr<util::KvStore> store() const;

    const std::shared_ptr<util::KvStores> m_stores;
    const std::string m_identifier;
    const Environment m_environment;
};

} // namespace agent
