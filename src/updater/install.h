// Switching an install folder to a new version. The package is unpacked
// into a fresh folder beside the install, which then takes the install's
// place in one rename (an exchange where the file system has one); the
// previous install is kept beside it as ".<name>.previous" until the new
// version has started and calls forget_previous_install().
//
// Only a folder that `cmake --install` made (it holds k_install_marker) is
// ever replaced, so a build tree is never switched.
//
// Thread-safety: one install at a time per folder (the caller serialises).
#pragma once

#include <filesystem>
#include <string_view>

#include "util/result.h"
#include "util/temp_folder.h"
#include "util/unique_fd.h"

namespace updater {

inline constexpr std::string_view k_executable_name = "halvets-desktop";
inline constexpr std::string_view k_install_marker = ".halvets-install";

// Whether `dir` is an install folder that updates may replace.
bool is_install(const std::filesystem::path& dir);

// Fails with a clear message when `install_dir` is not such a folder or
// the folder that holds it is not writable.
util::Result<void> check_installable(const std::filesystem::path& install_dir);

// The folder beside `install_dir` that holds the previous install.
std::filesystem::path previous_install_dir(const std::filesystem::path& install_dir);

// Unpacks `package` beside `install_dir` and switches it in. Returns the new
// executable. On failure the install is unchanged and nothing is left
// beside it.
util::Result<std::filesystem::path> install_package(const std::filesystem::path& package,
    const std::filesystem::path& install_dir);

// Removes the previous install kept by install_package, if there is one.
void forget_previous_install(const std::filesystem::path& install_dir);

// The name of the file that marks a folder as one an updater made; its
// maker holds a lock on it for as long as the folder is in use.
inline constexpr std::string_view k_owner_marker = ".halvets-update-owner";

// A private temporary folder (util::TempFolder) that carries the owner
// marker, locked until this value goes. Removed with it unless released.
class UpdateFolder {
public:
    static util::Result<UpdateFolder> create(const std::filesystem::path& parent, std::string_view prefix);

    UpdateFolder() = default;
    UpdateFolder(UpdateFolder&& other) noexcept = default;
    UpdateFolder& operator=(UpdateFolder&& other) noexcept = default;

    const std::filesystem::path& path() const { return m_folder.path(); }
    // Removes the marker, so that only the folder's content is left; the
    // folder is still removed with this value unless released.
    util::Result<void> unmark();
    // Stops owning the folder, which stays; returns its path.
    std::filesystem::path release() { return m_folder.release(); }

private:
    util::TempFolder m_folder;
    util::UniqueFd m_lock;
};

// Removes the folders that interrupted installs left beside `install_dir`.
void remove_interrupted_installs(const std::filesystem::path& install_dir);

// Removes the folders in `dir` named `prefix` and six characters, as
// mkdtemp(3) makes them, that this user owns and that an UpdateFolder made
// whose maker has gone (its marker is there and not locked). A folder
// without the marker, one still in use, a link or any other name is left
// alone.
void remove_temporary_folders(const std::filesystem::path& dir, std::string_view prefix);

} // namespace updater
