// What the page is told after the command-line tool's mcp configure run: a
// state word to branch on and one sentence for the user, read from the
// run's captured output; and the sentence for one of the tool's error
// texts, with the tool's support reference kept.
//
// Thread-safety: pure functions; they never fail.
#pragma once

#include <string>
#include <string_view>

#include "records/ai_setup.h"

namespace ai_tools {

// `cancelled`: the run's cancel flag was raised by the time it ended
// (always false for a dry run).
records::McpConnectionState read_mcp_setup_result(std::string_view stdout_text, std::string_view stderr_text,
    bool cancelled);

// The user sentence for the tool's error `text`, followed by
// " Support reference: <36 characters>" when the text carries one after
// "Reference: ".
std::string explain_connection_failure(std::string_view text);

} // namespace ai_tools
