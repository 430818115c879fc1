// Restarting Claude Desktop so that it loads a new MCP connection: find its
// install folder, ask each of its windowed processes to close (the closer
// program in the resources, under the supervisor), and only when all have
// gone start it again as a detached child. It is never killed: a window
// that stays open (an unsaved-work prompt) means nothing is relaunched.
//
// Thread-safety: blocking; calls share nothing.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/process_owner.h"
#include "util/result.h"

namespace ai_tools {

inline constexpr std::string_view k_claude_desktop_name = "Claude";
// The closer's file name in the resources' "bin" folder.
inline constexpr std::string_view k_claude_closer_name = "halvets-close-app";

inline constexpr std::string_view k_claude_restarted =
    "Claude Desktop restarted. Run the client connection check to verify Halvets.";
inline constexpr std::string_view k_claude_not_installed = "Claude Desktop is not installed";
inline constexpr std::string_view k_claude_still_open =
    "Claude Desktop is still open. Save your work and restart it manually.";
inline constexpr std::string_view k_claude_not_relaunched = "Reopen Claude Desktop to load the connection";

// The sub-folders of `folder` that hold the executable `name`, unsorted;
// entries that cannot be read are skipped.
std::vector<std::filesystem::path> scan_claude_desktop_folder(const std::filesystem::path& folder,
    std::string_view name);

// The install folder under LOCALAPPDATA: "Programs/<name>", "<name>" and
// "Anthropic<name>" in turn, each holding the executable itself or, failing
// that, in the sub-folder that sorts last. None when LOCALAPPDATA is unset
// or not UTF-8, or no candidate holds it.
std::optional<std::filesystem::path> find_claude_desktop_dir(std::string_view name);

struct ClaudeRestart {
    std::filesystem::path closer;         // the closer program
    std::chrono::milliseconds close_wait; // per windowed process
};

// The success sentence, or the failure (a supervised run's passes
// unchanged).
util::Result<std::string> restart_claude_desktop(platform::ProcessOwner& owner,
    const ClaudeRestart& restart);

} // namespace ai_tools
