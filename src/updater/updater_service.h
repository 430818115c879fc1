// The updater: checks the release manifest at the configured endpoint,
// downloads the newer package, verifies its minisign signature against the
// built-in public key before anything is unpacked, and switches the install
// folder to it; relaunch_after_update then starts the new executable.
//
// Thread-safety: check() and download_and_install() run on the blocking
// pool and may be called from any thread; one download runs at a time.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "updater/fetcher.h"
#include "updater/manifest.h"
#include "util/json_text.h"
#include "util/mutex.h"
#include "util/result.h"

namespace updater {

struct UpdaterSettings {
    std::string endpoint;        // the manifest's https address
    std::string public_key;      // minisign public key (text or base64 of it)
    std::string current_version; // the running version
    std::filesystem::path install_dir;
    std::filesystem::path download_dir; // where packages are fetched to (a private folder is made in it)

    // From the updater plugin's settings ({"endpoints": [address], "pubkey": key}),
    // for the executable in `install_dir`; downloads go to the temporary folder.
    static UpdaterSettings from_plugin(const util::Json& plugin, std::string current_version,
        std::filesystem::path install_dir);
};


inline constexpr std::uint64_t k_max_manifest_bytes = 1 << 20;
inline constexpr std::uint64_t k_max_package_bytes = std::uint64_t(1) << 30;

class UpdaterService {
public:
    UpdaterService(UpdaterSettings settings, std::shared_ptr<Fetcher> fetcher);

    const UpdaterSettings& settings() const { return m_settings; }

    // The newer release, or nothing when the manifest's version is not
    // newer than the running one or an update is installed and waits for
    // the relaunch.
    util::Result<std::optional<Release>> check();

    // Fetches, verifies and installs the release that the last check found
    // (checking again when there was none). Fails, with the install
    // unchanged, when the signature or any step fails; the signature must
    // name the release's version.
    util::Result<void> download_and_install(const Fetcher::Progress& progress);

    // Removes what an interrupted update left (its unpacked folder beside
    // the install, its download folder); for the start, before any update.
    void remove_interrupted_updates() const;

    // The executable that an installed update left to start, if any.
    std::optional<std::filesystem::path> installed_executable() const;

private:
    UpdaterSettings m_settings;
    std::shared_ptr<Fetcher> m_fetcher;
    util::Mutex m_install_mutex; // one download and install at a time
    mutable util::Mutex m_mutex;
    std::optional<Release> m_found GUARDED_BY(m_mutex);
    std::optional<std::filesystem::path> m_installed GUARDED_BY(m_mutex);
};

// The page's view of a release: {version, currentVersion, date, body}.
util::Json release_json(const Release& release, const std::string& current_version);

} // namespace updater
