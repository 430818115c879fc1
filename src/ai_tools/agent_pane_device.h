// The runner device record: the command-line tool's answer to "agent device
// --json", passed to the page unchanged and read by the desktop side only
// through the readers below. Every caller reads it through the application's
// one cache (bundled_tool::AgentDeviceCache) with the maximum age its caller kind
// allows; a failed read leaves the cached entry as it was.
//
// Thread-safety: pure functions, apart from the file checks of
// runner_tool_install.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "util/json_text.h"

namespace ai_tools {

enum class RunnerDeviceCaller {
    ToolInstall,      // finding an AI tool's executable: refreshed once a minute
    AgentPane,        // the page's agent_pane_device
    ToolCheckRequest, // asking the runner to re-check its tools
    ToolCheckAsk,
};

inline constexpr std::chrono::seconds k_tool_install_max_age{60};

// How old a cached record `caller` accepts; none: any age. A record exactly
// that old is too old.
std::optional<std::chrono::nanoseconds> runner_device_max_age(RunnerDeviceCaller caller);

// The path the record gives under "toolInstalls" for `executable` ("claude"
// or "codex"): only a non-empty string beginning with "/" that names an
// existing file, not a folder.
std::optional<std::filesystem::path> runner_tool_install(const util::Json& record, std::string_view executable);

// The record's "announcementMailbox": only a non-empty string beginning
// with "/".
std::optional<std::filesystem::path> runner_announcement_mailbox(const util::Json& record);

} // namespace ai_tools
