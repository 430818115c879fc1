// Handing a workstream to an AI tool: the prompt that tells the agent what
// to continue, the tool's draft URL, and the one guarded step through which
// such a URL reaches the user's default handler (the opener, never a
// shell): only the verified draft forms, fully encoded, within the limits.
//
// Thread-safety: pure functions apart from the folder check and the opener,
// which is safe from any thread. Blocking: run on the blocking pool.
#pragma once

#include <string>
#include <string_view>

#include "platform/opener.h"
#include "records/ai_tools.h"
#include "util/result.h"

namespace ai_tools {

// The host name of Claude's chat web site, in the chat-draft prefix
// "claude://" + host + "/new?".
struct HandoffSettings {
    std::string claude_chat_host;

    static HandoffSettings standard();
};

inline constexpr std::size_t k_codex_url_limit = 8000;
inline constexpr std::size_t k_claude_url_limit = 32000;
inline constexpr std::size_t k_claude_prompt_limit = 14000;
inline constexpr std::size_t k_vscode_url_limit = 32000;
inline constexpr std::size_t k_ai_tool_url_limit = 32000;

// "Continue Halvets AI session …": the trimmed id, root and goal (the
// workstream's name when the goal is blank).
std::string handoff_prompt(const records::SendWorkstreamToAiToolRequest& request);

// The UTF-8 bytes of `text` with everything but A-Z a-z 0-9 - . _ ~ as
// "%XX" (upper-case hex).
std::string percent_encode_component(std::string_view text);

// "file://" and the folder's path, each piece encoded (a drive piece such
// as "C:" right after the root is left as it is).
std::string folder_file_uri(std::string_view root_dir);

// Opens `url` when it has a verified prefix followed by something, is at
// most 32000 bytes, and every byte is printable ASCII other than "#";
// otherwise (or when the opener fails) the failure sentence.
util::Result<void> open_verified_ai_tool_url(
    platform::Opener& opener, const HandoffSettings& settings, std::string_view url);

// Builds the tool's draft for `request` and opens it.
util::Result<records::SendWorkstreamResult> open_ai_tool_draft(
    platform::Opener& opener, const HandoffSettings& settings, const records::SendWorkstreamToAiToolRequest& request);

} // namespace ai_tools
