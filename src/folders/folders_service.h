// The coding folders' service: what their commands share for the life of
// the application. It names what they depend on: the command-line tool's
// service (the process owner and where the tool is) and the application's
// configuration folder (where the AI tool preferences are kept); and it
// holds the one folder-change lock.
//
// The application builds one (app::Services) and manages it; commands take
// it with `call.state<FoldersService>("folders")`. Tests build their own.
//
// Thread-safety: any thread; the lock is the only state and guards itself.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bundled_tool/bundled_tool_service.h"
#include "folders/folder_lock.h"
#include "util/json_text.h"
#include "util/result.h"

namespace folders {

class FoldersService {
public:
    FoldersService(std::shared_ptr<const bundled_tool::BundledToolService> cli, std::filesystem::path config_dir);

    FoldersService(const FoldersService&) = delete;
    FoldersService& operator=(const FoldersService&) = delete;

    const bundled_tool::BundledToolService& cli() const { return *m_cli; }
    const std::filesystem::path& config_dir() const { return m_config_dir; }
    FolderChangeLock& change_lock() { return m_change_lock; }

    // One blocking run of the bundled tool whose reply must pass the
    // coding-folder check for `args`. An exception of the run is its
    // failure: dispatch::k_cli_task_failed and its description.
    util::Result<util::Json> run_cli(std::optional<std::filesystem::path> working_dir, std::vector<std::string> args,
        platform::EnvPairs env) const;

private:
    const std::shared_ptr<const bundled_tool::BundledToolService> m_cli;
    const std::filesystem::path m_config_dir;
    FolderChangeLock m_change_lock;
};

} // namespace folders
