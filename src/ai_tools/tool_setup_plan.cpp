/*
 * Turns a coding tool and a set-up step into one fixed command, or into a documentation address
 * alone when no command fits. Detection comes first: it tidies the PATH text, looks there for the
 * tool, brew and npm, turns to the runner device record for the tool alone, and follows links to
 * the tool's real path. The choice then rests on that ToolEnvironment and the addresses in
 * ToolSources, and the result is flattened into the record that is shown. The chosen command is
 * returned, not run.
 */
#include "ai_tools/tool_setup_plan.h"

#include <sys/stat.h>

#include <system_error>

#include "ai_tools/agent_pane_device.h"
#include "config/build_settings.h"

namespace ai_tools {

namespace fs = std::filesystem;

namespace {

struct ToolFacts {
    std::string_view executable;
    std::string_view cask;
    std::string_view npm_package;
};

// The views point at string literals, so they stay valid after the return. Any key other than
// ClaudeCode gets the codex values.
ToolFacts facts_of(CodingToolKey tool)
{
    if (tool == CodingToolKey::ClaudeCode)
        return {"claude", "claude-code", "@anthropic-ai/claude-code"};
    return {"codex", "codex", "@openai/codex"};
}

constexpr std::string_view k_installer_file = "install.sh";

// Matches the whole word, case included, and casts the index of the match to the enum. This holds
// only while the enumerators count up from 0 in the order of the names table.
template<typename E>
std::optional<E> word_of(std::string_view word)
{
    const auto& names = records::EnumTraits<E>::names;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == word)
            return static_cast<E>(i);
    }
    return std::nullopt;
}

// A text of slashes alone comes back empty, which tool_search_path relies on to drop such a piece.
std::string_view without_trailing_slashes(std::string_view text)
{
    while (!text.empty() && text.back() == '/')
        text.remove_suffix(1);
    return text;
}

ToolSetupCommand documentation(std::string docs_url) { return {std::nullopt, std::move(docs_url)}; }

ToolSetupCommand tool_setup_command(const fs::path& program, std::string_view short_name,
    std::vector<std::string> arguments, std::string_view source, std::string docs_url)
{
    // The text starts with the short name while the program keeps its full path. Arguments are
    // joined with spaces and no quoting, so it is for reading only. It must be built before the
    // list is moved away below.
    std::string display(short_name);
    for (const auto& argument : arguments)
        display += " " + argument;
    return {ToolSetupCommand::Runnable{program, std::move(arguments), std::move(display), std::string(source), {}},
        std::move(docs_url)};
}

// The display names the downloaded copy and where it came from, since
// that copy is what /bin/sh really runs.
ToolSetupCommand installer_command(const std::string& url, std::string_view source, std::string docs_url)
{
    std::string display = "/bin/sh " + std::string(k_installer_file) + " (" + std::string(k_installer_file)
        + " downloaded over HTTPS from " + url + ")";
    return {ToolSetupCommand::Runnable{"/bin/sh", {}, std::move(display), std::string(source), url},
        std::move(docs_url)};
}

bool is_executable_file(const fs::path& path)
{
    struct stat st;
    // stat follows links, so a link to a program counts and a dangling one does not. One execute
    // bit for owner, group or others is enough, which does not prove that this user may run the
    // file.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH));
}

} // namespace

util::Result<std::pair<CodingToolKey, ToolSetupStepKind>> parse_tool_setup_step(
    std::string_view tool, std::string_view step)
{
    auto key = word_of<CodingToolKey>(tool);
    auto kind = word_of<ToolSetupStepKind>(step);
    // One unknown word refuses the pair, and the message does not tell which of the two it was.
    if (!key || !kind)
        return util::refuse(k_not_a_setup_step);
    return std::pair{*key, *kind};
}

ToolSources ToolSources::standard()
{
    // Filled by position: both installer addresses, then both documentation pages. All four are
    // strings, so a swapped pair would still compile.
    return {std::string(config::build::k_claude_code_installer_url), std::string(config::build::k_codex_installer_url),
        std::string(config::build::k_claude_code_docs_url), std::string(config::build::k_codex_docs_url)};
}

std::string tool_search_path(const std::optional<std::string>& path)
{
    if (!path)
        return {};
    std::vector<std::string_view> kept;
    std::string_view rest(*path);
    while (true) {
        auto colon = rest.find(':');
        std::string_view piece = rest.substr(0, colon);
        bool seen = false;
        // Both sides are compared without trailing slashes, but the first spelling is kept:
        // "/a/:/a" gives "/a/". Relative pieces stay in the result and are passed over later by
        // find_tool_executable.
        for (auto earlier : kept)
            seen = seen || without_trailing_slashes(earlier) == without_trailing_slashes(piece);
        if (!without_trailing_slashes(piece).empty() && !seen)
            kept.push_back(piece);
        // The last piece has no colon after it and has been handled by now. Going on would wrap
        // npos + 1 to 0, remove nothing and loop for ever.
        if (colon == std::string_view::npos)
            break;
        rest.remove_prefix(colon + 1);
    }
    std::string joined;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0)
            joined.push_back(':');
        joined += kept[i];
    }
    return joined;
}

std::optional<fs::path> find_tool_executable(std::string_view search_path, std::string_view name)
{
    // A slash could lead out of the folder being searched, so only a bare file name is accepted.
    if (name.empty() || name.find('/') != std::string_view::npos)
        return std::nullopt;
    while (true) {
        auto colon = search_path.find(':');
        std::string_view folder = search_path.substr(0, colon);
        // A relative folder would depend on the current directory, so it is skipped. The empty
        // test comes first because front() needs a character.
        if (!folder.empty() && folder.front() == '/') {
            fs::path candidate = fs::path(folder) / name;
            if (is_executable_file(candidate))
                return candidate;
        }
        if (colon == std::string_view::npos)
            return std::nullopt;
        search_path.remove_prefix(colon + 1);
    }
}

std::optional<fs::path> tool_install_from_runner(const ToolLookup& lookup, std::string_view name)
{
    if (!lookup.read_agent_device)
        return std::nullopt;
    auto record = lookup.read_agent_device(runner_device_max_age(RunnerDeviceCaller::ToolInstall));
    // A failed read counts as a tool that was not found; the error itself is dropped.
    if (!record)
        return std::nullopt;
    return runner_tool_install(*record, name);
}

ToolInstallSource tool_install_source(CodingToolKey tool, const fs::path& path)
{
    auto facts = facts_of(tool);
    const std::string& text = path.native();
    auto contains = [&text](const std::string& part) { return text.find(part) != std::string::npos; };
    // The slashes on both sides make the name match a whole folder: "/Caskroom/claude-code/" does
    // not occur in "/Caskroom/claude-code@latest/2.0/claude". Only the text is compared, case
    // included; the disk is not touched.
    if (contains("/Caskroom/" + std::string(facts.cask) + "@latest/"))
        return ToolInstallSource::HomebrewCaskLatest;
    if (contains("/Caskroom/" + std::string(facts.cask) + "/"))
        return ToolInstallSource::HomebrewCask;
    if (contains("/node_modules/" + std::string(facts.npm_package) + "/"))
        return ToolInstallSource::NpmPackage;
    // This is the remainder, so it also covers a tool put in place by hand.
    return ToolInstallSource::OwnInstaller;
}

ToolEnvironment detect_tool_environment(const ToolLookup& lookup, CodingToolKey tool)
{
    auto facts = facts_of(tool);
    ToolEnvironment environment;
    environment.search_path = tool_search_path(lookup.read_path ? lookup.read_path() : std::nullopt);
    environment.tool_path = find_tool_executable(environment.search_path, facts.executable);
    // Asked only after a miss, so the PATH wins and the possibly blocking read is spared when it
    // is not needed.
    if (!environment.tool_path)
        environment.tool_path = tool_install_from_runner(lookup, facts.executable);
    environment.brew_path = find_tool_executable(environment.search_path, "brew");
    environment.npm_path = find_tool_executable(environment.search_path, "npm");
    if (environment.tool_path) {
        // With an error_code, a failure such as a file removed since the search leaves the
        // canonical path unset instead of throwing.
        std::error_code ec;
        auto canonical = fs::canonical(*environment.tool_path, ec);
        if (!ec)
            environment.canonical_tool_path = canonical;
    }
    return environment;
}

ToolSetupCommand choose_tool_setup_command(
    CodingToolKey tool, ToolSetupStepKind step, const ToolEnvironment& environment, const ToolSources& sources)
{
    bool claude = tool == CodingToolKey::ClaudeCode;
    std::string docs = claude ? sources.claude_code_docs_url : sources.codex_docs_url;
    // Decided before the tool path is looked at, since an install has to work while the tool is
    // still absent.
    if (step == ToolSetupStepKind::Install) {
        return claude ? installer_command(sources.claude_code_installer_url, "Anthropic's installer, as you", docs)
                      : installer_command(sources.codex_installer_url, "OpenAI's installer, as you", docs);
    }
    if (!environment.tool_path)
        return documentation(docs);
    const fs::path& tool_path = *environment.tool_path;
    auto short_name = facts_of(tool).executable;

    if (step == ToolSetupStepKind::Update) {
        // The telling folder names often show only behind a link, as when bin/claude points into
        // lib/node_modules. If links could not be followed, the path as found is judged instead.
        auto source = tool_install_source(tool, environment.canonical_tool_path.value_or(tool_path));
        bool cask = source == ToolInstallSource::HomebrewCask || source == ToolInstallSource::HomebrewCaskLatest;
        // A cask without brew falls past the branches below to the documentation, and so does an
        // npm package without npm. Neither is handed to the tool's own updater, which is kept for
        // OwnInstaller.
        if (cask && environment.brew_path) {
            if (claude) {
                std::string cask_name = source == ToolInstallSource::HomebrewCaskLatest ? "claude-code@latest"
                                                                                         : "claude-code";
                return tool_setup_command(
                    *environment.brew_path, "brew", {"upgrade", cask_name}, "Homebrew, as you", docs);
            }
            return tool_setup_command(
                *environment.brew_path, "brew", {"upgrade", "--cask", "codex"}, "Homebrew, as you", docs);
        }
        if (source == ToolInstallSource::NpmPackage && environment.npm_path) {
            if (claude) {
                return tool_setup_command(*environment.npm_path, "npm",
                    {"install", "-g", "@anthropic-ai/claude-code@latest"}, "npm, as you", docs);
            }
            return tool_setup_command(*environment.npm_path, "npm", {"install", "-g", "@openai/codex"},
                "npm, as you (it installs the newest version)", docs);
        }
        if (source == ToolInstallSource::OwnInstaller && claude)
            return tool_setup_command(tool_path, short_name, {"update"}, "Claude Code's own updater", docs);
        return documentation(docs);
    }

    // Install and Update have returned by now. Codex has a command for SignIn alone among the
    // rest.
    if (!claude) {
        if (step == ToolSetupStepKind::SignIn)
            return tool_setup_command(
                tool_path, short_name, {"login"}, "Codex's own sign-in with ChatGPT, in your browser", docs);
        return documentation(docs);
    }
    // The last arm takes whatever remains, so a step kind added later would get --sso unless it is
    // handled earlier.
    std::string_view flag = step == ToolSetupStepKind::SignIn ? "--claudeai"
        : step == ToolSetupStepKind::SignInConsole           ? "--console"
                                                             : "--sso";
    return tool_setup_command(tool_path, short_name, {"auth", "login", std::string(flag)},
        "Claude Code's own sign-in, in your browser", docs);
}

records::ToolSetupPlanStep to_tool_setup_plan_step(const ToolSetupCommand& command)
{
    // Without a command both texts stay unset, while the documentation address is given either
    // way. Program, arguments and installer address are not carried into the record.
    if (!command.runnable)
        return {false, std::nullopt, std::nullopt, command.docs_url};
    return {true, command.runnable->display_command, command.runnable->source, command.docs_url};
}

records::ToolSetupPlanStep plan_tool_setup_step(
    const ToolLookup& lookup, const ToolSources& sources, CodingToolKey tool, ToolSetupStepKind step)
{
    return to_tool_setup_plan_step(choose_tool_setup_command(tool, step, detect_tool_environment(lookup, tool), sources));
}

} // namespace ai_tools
