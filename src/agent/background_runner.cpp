/*
 * Turns the page's enable and disable into changes of two stored values, the wish and the time it
 * was switched off. Both commands write through the small helpers here, which open the store anew
 * for each step, and then report the status read back from it. As the login item status is
 * constant, the stored wish is the only part of that report that changes.
 */
#include "agent/background_runner.h"

#include <unistd.h>

#include <climits>

#include "config/app_config.h"
#include "platform/environment.h"
#include "util/text.h"

namespace agent {

namespace {

std::optional<std::string> running_executable()
{
    char buffer[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    // readlink adds no terminator and cuts a long path silently, so a completely filled buffer
    // counts as unknown, and the length is passed on explicitly.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer)
        return std::nullopt;
    return util::decode_utf8_lossy(std::string_view(buffer, static_cast<std::size_t>(n)));
}

} // namespace

LoginItemService::LoginItemService(std::string_view identifier)
    : m_development(config::is_development_identifier(identifier))
{
}

records::BackgroundRegistrationStatus LoginItemService::status() const
{
    return records::BackgroundRegistrationStatus::Unsupported;
}

util::Result<void> LoginItemService::open_settings() const
{
    return util::refuse(m_development ? "Halvets Dev has no Login Items entry." : "Login Items needs macOS 13 or later.");
}

bool is_app_translocated(const std::optional<std::string>& executable_path)
{
    // An unknown path is refused like a quarantined one, so enable() fails when the executable
    // can't be determined.
    if (!executable_path)
        return true;
    // The mounted-image and downloads-folder places are macOS ones: on Linux
    // a program under /Volumes or ~/Downloads runs in the background as well
    // as anywhere else.
    return executable_path->find("AppTranslocation") != std::string::npos;
}

BackgroundRunner::Environment BackgroundRunner::Environment::standard()
{
    return {running_executable, [] { return std::chrono::system_clock::now(); }};
}

BackgroundRunner::BackgroundRunner(std::shared_ptr<util::KvStores> stores, std::string identifier,
    Environment environment)
    : m_stores(std::move(stores))
    , m_identifier(std::move(identifier))
    , m_environment(std::move(environment))
{
}

std::shared_ptr<util::KvStore> BackgroundRunner::store() const
{
    if (!m_stores)
        return nullptr;
    auto opened = m_stores->store(std::string(k_background_store));
    return opened ? *opened : nullptr;
}

bool BackgroundRunner::read_background_wanted() const
{
    auto opened = store();
    if (!opened)
        return false;
    auto value = opened->get(k_wanted_key);
    return value && value->is_boolean() && value->get<bool>();
}

void BackgroundRunner::write_background_wanted(bool wanted) const
{
    auto opened = store();
    if (!opened)
        return;
    auto value = opened->get(k_wanted_key);
    // A missing wish or one of another type doesn't count as equal, so even `false` is written
    // then.
    if (value && value->is_boolean() && value->get<bool>() == wanted)
        return;
    opened->set(std::string(k_wanted_key), wanted);
    (void)opened->save();
}

void BackgroundRunner::write_background_off_since(std::optional<std::chrono::system_clock::time_point> time) const
{
    auto opened = store();
    if (!opened)
        return;
    // No time becomes -1 tick, which sends it down the same erasing branch as a time before 1970.
    // The epoch itself, zero, is still stored.
    const auto since_epoch = time ? time->time_since_epoch() : std::chrono::system_clock::duration(-1);
    if (since_epoch >= std::chrono::system_clock::duration::zero()) {
        // The cast drops the fraction: 1,750,000,000.7 s is stored as 1750000000.
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
        opened->set(std::string(k_off_since_key), static_cast<std::uint64_t>(seconds));
    } else {
        opened->erase(k_off_since_key);
    }
    (void)opened->save();
}

void BackgroundRunner::reconcile_background_registration(bool wanted) const
{
    auto home = platform::environment::get("HOME");
    if (!home || home->empty())
        return;
    write_background_wanted(wanted);
}

records::AgentBackgroundStatus BackgroundRunner::background_runner_status() const
{
    records::AgentBackgroundStatus status;
    status.status = login_items().status();
    status.wanted = read_background_wanted();
    return status;
}

bool BackgroundRunner::background_runner_enabled() const
{
    return login_items().status() == records::BackgroundRegistrationStatus::Enabled;
}

util::Result<records::AgentBackgroundStatus> BackgroundRunner::enable() const
{
    // Checked before any write, so a refusal leaves the store as it was.
    if (is_app_translocated(m_environment.executable_path()))
        return util::refuse(k_move_to_applications);
    write_background_off_since(std::nullopt);
    // Without a HOME this stores nothing, so the call can succeed and still report the old wish.
    reconcile_background_registration(true);
    return background_runner_status();
}

records::AgentBackgroundStatus BackgroundRunner::disable() const
{
    // Written directly, so the wish is cleared even without a HOME. The reconciliation below then
    // normally finds the same value and skips its save.
    write_background_wanted(false);
    write_background_off_since(m_environment.wall_clock());
    reconcile_background_registration(false);
    return background_runner_status();
}

util::Result<void> BackgroundRunner::open_login_items_settings() const { return login_items().open_settings(); }

} // namespace agent
