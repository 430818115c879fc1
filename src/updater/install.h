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

// Removes the folders that interrupted installs left beside `install_dir`.
void remove_interrupted_installs(const std::filesystem::path& install_dir);

// Removes the folders in `dir` named `prefix` and six characters, as
// mkdtemp(3) makes them, that this user owns; a link of such a name, or
// any other name, is left alone.
void remove_temporary_folders(const std::filesystem::path& dir, std::string_view prefix);

} // namespace updater
