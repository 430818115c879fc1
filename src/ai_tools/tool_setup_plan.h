// Where Claude Code, Codex and their package managers are on this computer,
// how the tool was installed, and the fixed table of commands that carry
// out each set-up step: what `agent_tool_setup_plan` shows and what a set-up
// operation runs.
//
// An install always takes the vendor's own install script: it is
// downloaded over HTTPS into a private file and then run with /bin/sh
// (never piped into a shell); the address is a setting, passed as data and
// never put into a command line.
//
// Thread-safety: any thread; detection reads the file system and may run
// the command-line tool through the runner device record (blocking).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/coding_tools.h"
#include "util/json_text.h"
#include "util/result.h"

namespace ai_tools {

using records::CodingToolKey;
using records::ToolSetupStepKind;

inline constexpr std::string_view k_not_a_setup_step = "Not a coding tool setup step.";

// The tool and step words, exactly; otherwise "Not a coding tool setup step.".
util::Result<std::pair<CodingToolKey, ToolSetupStepKind>> parse_tool_setup_step(
    std::string_view tool, std::string_view step);

// The tools' install scripts and documentation pages.
struct ToolSources {
    std::string claude_code_installer_url;
    std::string codex_installer_url;
    std::string claude_code_docs_url;
    std::string codex_docs_url;

    static ToolSources standard();
};

// What was found for one tool.
struct ToolEnvironment {
    std::string search_path; // folders joined with ":"; also the run's PATH
    std::optional<std::filesystem::path> tool_path;
    std::optional<std::filesystem::path> brew_path;
    std::optional<std::filesystem::path> npm_path;
    std::optional<std::filesystem::path> canonical_tool_path; // links followed
};

enum class ToolInstallSource { HomebrewCask, HomebrewCaskLatest, NpmPackage, OwnInstaller };

// A step's command, or only the tool's documentation page.
struct ToolSetupCommand {
    struct Runnable {
        std::filesystem::path program;
        std::vector<std::string> arguments;
        std::string display_command;
        std::string source;
        // Downloaded first; the private copy goes before `arguments`.
        std::optional<std::string> installer_url;
    };
    std::optional<Runnable> runnable;
    std::string docs_url;
};

// How detection reaches this computer: the PATH text (none when unset or
// not UTF-8) and the runner device record no older than the age given.
struct ToolLookup {
    std::function<std::optional<std::string>()> read_path;
    std::function<util::Result<util::Json>(std::optional<std::chrono::nanoseconds>)> read_agent_device;
};

// PATH's pieces in order, each once (pieces equal but for trailing "/"
// count as one) and none empty, joined with ":"; "" without PATH.
std::string tool_search_path(const std::optional<std::string>& path);

// The first regular file with an execute bit named `name` in the absolute
// folders of `search_path`.
std::optional<std::filesystem::path> find_tool_executable(std::string_view search_path, std::string_view name);

// The executable the runner device record names for `name`, when it is
// accepted and exists (the record no older than a minute).
std::optional<std::filesystem::path> tool_install_from_runner(const ToolLookup& lookup, std::string_view name);

ToolInstallSource tool_install_source(CodingToolKey tool, const std::filesystem::path& path);

ToolEnvironment detect_tool_environment(const ToolLookup& lookup, CodingToolKey tool);

ToolSetupCommand choose_tool_setup_command(
    CodingToolKey tool, ToolSetupStepKind step, const ToolEnvironment& environment, const ToolSources& sources);

records::ToolSetupPlanStep to_tool_setup_plan_step(const ToolSetupCommand& command);

records::ToolSetupPlanStep plan_tool_setup_step(
    const ToolLookup& lookup, const ToolSources& sources, CodingToolKey tool, ToolSetupStepKind step);

} // namespace ai_tools
