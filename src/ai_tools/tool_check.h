// Asking this computer's runner to look at its AI tools again: an empty
// note "check-tools" left in the announcement mailbox that the runner
// device record names. Folders that have to be made are made 0700; the
// note is never written through a link.
//
// Thread-safety: any thread; blocking (it may run the command-line tool
// through the record's cache). Two requests at once leave one empty note.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "util/json_text.h"
#include "util/result.h"

namespace ai_tools {

inline constexpr std::string_view k_check_tools_note = "check-tools";
inline constexpr std::string_view k_no_mailbox = "the CLI named no announcement mailbox";

using ReadAgentDevice = std::function<util::Result<util::Json>(std::optional<std::chrono::nanoseconds>)>;

// Creates the mailbox (and its missing parents) and the empty note; the
// failure's description (k_no_mailbox without a mailbox).
util::Result<void> leave_check_tools_note(const std::optional<std::filesystem::path>& mailbox);

// After a set-up run: failures are only logged.
void ask_runner_to_check_tools(const ReadAgentDevice& read_agent_device);

// `agent_tool_check_again`'s body: the sentence the page shows on failure.
util::Result<void> request_runner_tool_check(const ReadAgentDevice& read_agent_device);

} // namespace ai_tools
