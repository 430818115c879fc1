/*
 * Turns a workstream request into a draft URL for the chosen tool and passes it to the opener.
 * open_ai_tool_draft checks the folder, builds the prompt, encodes both into the tool's URL and
 * applies that tool's limit, then leaves the opening to open_verified_ai_tool_url. That function
 * checks prefix, length and bytes itself, because it accepts whatever URL its caller has. No state
 * is kept between calls.
 */
#include "ai_tools/handoff.h"

#include <array>
#include <filesystem>
#include <system_error>

#include "config/build_settings.h"
#include "util/ascii.h"
#include "util/text.h"

namespace ai_tools {

namespace {

using records::AiToolId;

// What differs per tool once its URL is built. The views point at string literals, so nothing has
// to keep them alive.
struct DraftForm {
    std::string_view label; // in the too-long sentence
    std::size_t limit;
    std::string_view success;
};

std::string too_long(std::string_view label, std::size_t length, std::size_t limit)
{
    return std::string(label) + " handoff URL is too long (" + std::to_string(length) + " bytes; limit is "
        + std::to_string(limit) + ").";
}

// The bytes that percent_encode_component leaves as they are. Letting "#" or a space through here
// would make open_verified_ai_tool_url refuse the finished draft.
bool is_unreserved(unsigned char c)
{
    return util::ascii::is_identifier_char(static_cast<char>(c)) || c == '.' || c == '~';
}

// Exactly a letter and a colon: "C:" matches, "C:x" and "1:" do not.
bool is_drive(std::string_view piece)
{
    return piece.size() == 2 && piece[1] == ':'
        && util::ascii::is_alpha(piece[0]);
}

} // namespace

HandoffSettings HandoffSettings::standard() { return {std::string(config::build::k_claude_chat_host)}; }

std::string handoff_prompt(const records::SendWorkstreamToAiToolRequest& request)
{
    std::string id(util::trim_unicode(request.workstream_id));
    std::string root(util::trim_unicode(request.root_dir));
    std::string_view goal = util::trim_unicode(request.goal);
    // Tested after trimming, so a goal of spaces and tabs falls back to the name too. If both are
    // blank, the Goal line stays empty.
    if (goal.empty())
        goal = util::trim_unicode(request.workstream_name);
    return "Continue Halvets AI session " + id + " in this repo.\n\nRoot: " + root + "\nGoal: " + std::string(goal)
        + "\n\nStart by running:\nhalvets get --id " + id
        + " --json\n\nRead the active plan and attached artifacts, follow AGENTS.md and CLAUDE.md, preserve "
          "unrelated user changes, and implement and verify the work.";
}

std::string percent_encode_component(std::string_view text)
{
    static constexpr char k_hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Unsigned, so that bytes from 0x80 up cannot give a negative index. For 0xC3, c >> 4 is
        // 12 and c & 0xF is 3, which gives "%C3".
        auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(k_hex[c >> 4]);
            out.push_back(k_hex[c & 0xF]);
        }
    }
    return out;
}

std::string folder_file_uri(std::string_view root_dir)
{
    // Folders here have no authority: a backslash is a character of a name
    // and a leading "//" is the root.
    std::string path;
    // index counts the pieces between slashes. "/C:/Work" splits into "", "C:" and "Work": "C:"
    // has index 1 and keeps its colon, while in "/x/C:" it has index 2 and becomes "C%3A".
    std::size_t index = 0;
    std::size_t start = 0;
    while (true) {
        auto slash = root_dir.find('/', start);
        auto piece = root_dir.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (index > 0)
            path.push_back('/');
        path += (index == 1 && is_drive(piece)) ? std::string(piece) : percent_encode_component(piece);
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
        ++index;
    }
    return "file://" + path;
}

util::Result<void> open_verified_ai_tool_url(
    platform::Opener& opener, const HandoffSettings& settings, std::string_view url)
{
    const std::array<std::string, 4> prefixes = {"codex://new?", "claude://code/new?",
        "claude://" + settings.claude_chat_host + "/new?", "vscode://agents/new?"};
    bool verified = false;
    for (const auto& prefix : prefixes)
        verified = verified || (url.size() > prefix.size() && url.substr(0, prefix.size()) == prefix);
    if (!verified)
        return util::fail(util::Error::invalid("Only verified AI tool protocol URLs can be opened."));
    if (url.size() > k_ai_tool_url_limit)
        return util::fail(util::Error::invalid("AI tool URL is too long (" + std::to_string(url.size())
            + " bytes; limit is " + std::to_string(k_ai_tool_url_limit) + ")."));
    // Accepts 0x21 to 0x7E except "#", which would start a fragment. Spaces, control characters
    // and raw UTF-8 bytes fail here; percent_encode_component would have written them as "%XX".
    for (char ch : url) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x21 || c > 0x7E || c == '#')
            return util::fail(util::Error::invalid("AI tool URLs must be fully encoded."));
    }
    auto opened = opener.open(std::string(url));
    // The opener's error kind is kept, so callers can still tell failures apart.
    if (!opened)
        return util::fail(util::Error(opened.error().kind(), "Failed to open AI tool URL: " + opened.error().message()));
    return {};
}

util::Result<records::SendWorkstreamResult> open_ai_tool_draft(
    platform::Opener& opener, const HandoffSettings& settings, const records::SendWorkstreamToAiToolRequest& request)
{
    // With an error code the check returns false instead of throwing, so a folder that cannot be
    // examined is reported as missing as well.
    std::error_code ec;
    // The system would read a folder with a NUL only up to it.
    if (request.root_dir.find('\0') != std::string::npos
        || !std::filesystem::is_directory(std::filesystem::path(request.root_dir), ec))
        return util::fail(util::Error::not_found("The selected root directory does not exist: " + request.root_dir));
    std::string prompt = handoff_prompt(request);
    std::string url;
    DraftForm form;
    switch (request.tool_id) {
    case AiToolId::CodexDesktop:
        form = {"Codex", k_codex_url_limit, "Opened a Codex draft"};
        url = "codex://new?path=" + percent_encode_component(request.root_dir)
            + "&prompt=" + percent_encode_component(prompt);
        break;
    case AiToolId::ClaudeDesktop: {
        // Counted in Unicode scalars before encoding, while the URL limit below counts encoded
        // bytes. A goal of 3600 euro signs passes here but needs 32400 bytes in the URL.
        std::size_t characters = util::count_scalars(prompt);
        if (characters > k_claude_prompt_limit)
            return util::fail(util::Error::invalid("Claude handoff prompt is too long (" + std::to_string(characters)
                + " characters; limit is " + std::to_string(k_claude_prompt_limit) + ")."));
        form = {"Claude Code", k_claude_url_limit, "Opened a Claude Code draft"};
        url = "claude://code/new?q=" + percent_encode_component(prompt)
            + "&folder=" + percent_encode_component(request.root_dir);
        break;
    }
    case AiToolId::VsCode:
        form = {"VS Code", k_vscode_url_limit, "Opened a VS Code agent draft"};
        // The folder is encoded twice: folder_file_uri turns the space of "My Repo" into "%20",
        // and encoding the whole URI as a query value makes that "%2520".
        url = "vscode://agents/new?prompt=" + percent_encode_component(prompt)
            + "&workspace=" + percent_encode_component(folder_file_uri(request.root_dir));
        break;
    case AiToolId::Cursor:
        return util::fail(util::Error::unavailable("Cursor prompt and cwd deep links have not been verified yet."));
    case AiToolId::CodexCli:
        return util::fail(util::Error::unavailable("Codex CLI terminal launch is not wired yet."));
    case AiToolId::ClaudeCli:
        return util::fail(util::Error::unavailable("Claude CLI terminal launch is not wired yet."));
    }
    // A URL of exactly the limit passes.
    if (url.size() > form.limit)
        return util::fail(util::Error::invalid(too_long(form.label, url.size(), form.limit)));
    TRY(open_verified_ai_tool_url(opener, settings, url));
    return records::SendWorkstreamResult{true, std::string(form.success), url};
}

} // namespace ai_tools
