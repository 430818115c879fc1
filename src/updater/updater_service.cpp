/*
 * Finds a newer release in the manifest and installs it through a series of checks that run from
 * the cheapest to the download itself. check() remembers the release in m_found;
 * download_and_install() takes it from there, or checks by itself, and records the new executable
 * in m_installed. From then on check() reports nothing until the program is started again.
 * m_install_mutex covers a whole install, while m_mutex is held only briefly around the two
 * remembered values, never during network or disk work.
 */
#include "updater/updater_service.h"

#include "updater/install.h"
#include "updater/minisign.h"
#include "util/log.h"
#include "util/mutex.h"

namespace updater {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_log_target = util::log::target<"updater">;
// Shared by the folder's creation and the cleanup at start, which finds leftovers by this prefix;
// the two have to agree.
constexpr std::string_view k_download_prefix = "halvets-update-";

} // namespace

// Takes the first endpoint and ignores further ones. A missing or wrongly typed value leaves its
// field empty without an error here; it comes to light when the field is used.
UpdaterSettings UpdaterSettings::from_plugin(const util::Json& plugin, std::string current_version,
    fs::path install_dir)
{
    UpdaterSettings settings;
    if (plugin.is_object()) {
        auto endpoints = plugin.find("endpoints");
        if (endpoints != plugin.end() && endpoints->is_array() && !endpoints->empty() && endpoints->front().is_string())
            settings.endpoint = endpoints->front().get<std::string>();
        auto key = plugin.find("pubkey");
        if (key != plugin.end() && key->is_string())
            settings.public_key = key->get<std::string>();
    }
    settings.current_version = std::move(current_version);
    settings.install_dir = std::move(install_dir);
    std::error_code ec;
    // The overload with an error code does not throw; when it fails the path is unusable, hence
    // the fallback.
    settings.download_dir = fs::temp_directory_path(ec);
    if (ec)
        settings.download_dir = "/tmp";
    return settings;
}

UpdaterService::UpdaterService(UpdaterSettings settings, std::shared_ptr<Fetcher> fetcher)
    : m_settings(std::move(settings))
    , m_fetcher(std::move(fetcher))
{
}

util::Result<std::optional<Release>> UpdaterService::check()
{
    // The running version stays the same until the relaunch, but the
    // installed one is already in place.
    if (installed_executable())
        return std::optional<Release>();
    if (!is_https_address(m_settings.endpoint))
        return util::fail(util::Error::invalid("The update endpoint is not an HTTPS address: " + m_settings.endpoint));
    auto current = TRY(parse_semver(m_settings.current_version));
    auto text = TRY(m_fetcher->fetch(m_settings.endpoint, k_max_manifest_bytes));
    auto release = TRY(parse_manifest(text));
    std::optional<Release> newer;
    // Semantic version order: 2.20.0 is newer than 2.19.0, while 2.19.0-rc.1 is older than it and
    // gives no update.
    if (compare(release.semver, current) > 0)
        newer = std::move(release);
    // Locked only after the fetch, so a slow server does not block other callers. An install may
    // have finished meanwhile, so m_installed is looked at again; otherwise the release just
    // installed would be remembered as found.
    util::MutexLock lock(m_mutex);
    if (m_installed)
        return std::optional<Release>();
    // Also clears an earlier find when the manifest no longer offers anything newer.
    m_found = newer;
    return newer;
}

util::Result<void> UpdaterService::download_and_install(const Fetcher::Progress& progress)
{
    // A second caller fails at once instead of waiting and then installing the same release again.
    std::unique_lock busy(m_install_mutex, std::try_to_lock);
    if (!busy.owns_lock())
        return util::fail(util::Error::invalid("An update is already being installed"));
    std::optional<Release> release;
    {
        // Works on a copy, so a check on another thread can replace m_found during the install.
        // The lock ends with this block because check() takes it too.
        util::MutexLock lock(m_mutex);
        release = m_found;
    }
    if (!release)
        release = TRY(check());
    if (!release)
        return util::fail(util::Error::not_found("There is no update to install"));
    // Refused before any byte of the package is fetched.
    TRY(check_installable(m_settings.install_dir));
    auto key = TRY(parse_minisign_key(m_settings.public_key));
    auto signature = TRY(parse_minisign_signature(release->signature));
    // The signature's comment is checked against the key first, because the file name compared
    // below is read from the signature.
    TRY(verify_minisign_comment(key, signature));
    // The manifest is not signed: the version it claims must be the one
    // that the release's signature names, or an older package could be
    // served under a newer number.
    auto signed_name = signed_file_name(signature);
    // For example, a signature for halvets-2.18.0.tar.gz is refused when the manifest claims
    // 99.0.0.
    if (!signed_name || !file_name_names_version(*signed_name, release->version))
        return util::fail(util::Error::invalid("The update's signature is not for version " + release->version));
    if (!is_https_address(release->url))
        return util::fail(util::Error::invalid("The update package address is not an HTTPS address: " + release->url));

    std::error_code ec;
    fs::create_directories(m_settings.download_dir, ec);
    // The folder object has to live until the package is installed; leaving this function on any
    // path removes the folder with the package in it.
    auto folder = UpdateFolder::create(m_settings.download_dir, k_download_prefix);
    if (!folder) {
        return util::fail(util::Error::from_errno(
            "Failed to create a download folder in " + m_settings.download_dir.string(), folder.error().os_error()));
    }
    // A fixed name, so nothing from the manifest's address ends up in a local path.
    fs::path package = folder->path() / "package";
    TRY(m_fetcher->download(release->url, package, k_max_package_bytes, progress));
    // Covers the package's bytes; it must come before install_package, which unpacks them.
    TRY(verify_minisign(key, signature, package));
    auto executable = TRY(install_package(package, m_settings.install_dir));
    util::log::info(k_log_target, "Installed update " + release->version + " into " + m_settings.install_dir.string());
    // Both values change under one lock, so no check can see the update installed and still on
    // offer.
    util::MutexLock lock(m_mutex);
    m_installed = executable;
    m_found.reset();
    return {};
}

void UpdaterService::remove_interrupted_updates() const
{
    remove_interrupted_installs(m_settings.install_dir);
    remove_temporary_folders(m_settings.download_dir, k_download_prefix);
}

std::optional<fs::path> UpdaterService::installed_executable() const
{
    util::MutexLock lock(m_mutex);
    return m_installed;
}

util::Json release_json(const Release& release, const std::string& current_version)
{
    // A missing date or missing notes become null, so all four keys are present in every answer.
    return util::Json{
        {"version", release.version},
        {"currentVersion", current_version},
        {"date", release.pub_date ? util::Json(*release.pub_date) : util::Json(nullptr)},
        {"body", release.notes ? util::Json(*release.notes) : util::Json(nullptr)},
    };
}

} // namespace updater
