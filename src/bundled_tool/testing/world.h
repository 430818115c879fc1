// Test support: a private world for the user's `halvets` command. The
// desktop's tool and any installed commands are copies of fake-halvets in
// a temporary folder; PATH, HOME, XDG_CONFIG_HOME and LOCALAPPDATA point
// into it for the life of the object and are restored afterwards.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bundled_tool/shim.h"
#include "bundled_tool/status.h"
#include "platform/environment.h"
#include "tests/fixtures/fake_tool.h"

namespace bundled_tool::testing {

namespace fs = std::filesystem;

inline constexpr const char* k_production_id = "app.halvets.desktop";
inline constexpr const char* k_dev_id = "app.halvets.desktop.dev";

// The environment belongs to the whole process, so tests that use a world must not run in parallel
// threads. A copy would restore the saved values a second time, hence no copying.
class BundledToolWorld {
public:
    explicit BundledToolWorld(BundledToolStatusCache::Clock clock = {})
        : m_state(std::make_shared<BundledToolState>(std::move(clock)))
    {
        // Read before the first change below. A variable that was unset is kept as none, so that
        // the destructor unsets it again instead of leaving it empty.
        for (const char* name : {"PATH", "HOME", "XDG_CONFIG_HOME", "LOCALAPPDATA"}) {
            m_saved[name] = platform::environment::get(name);
        }
        fs::create_directories(root() / "home");
        fs::create_directories(root() / "empty");
        platform::environment::set("HOME", (root() / "home").c_str());
        platform::environment::set("XDG_CONFIG_HOME", (root() / "config").c_str());
        // Unset until make_shim points it into the sandbox; a value from outside could name a real
        // shim.
        platform::environment::unset("LOCALAPPDATA");
        set_path({root() / "empty"});
        answer_version("1.4.2\n");
    }

    ~BundledToolWorld()
    {
        // The members are destroyed after this body, so the environment stops pointing into the
        // temporary folder before the folder's owner goes.
        for (const auto& [name, value] : m_saved) {
            if (value)
                platform::environment::set(name.c_str(), value->c_str());
            else
                platform::environment::unset(name.c_str());
        }
    }

    BundledToolWorld(const BundledToolWorld&) = delete;
    BundledToolWorld& operator=(const BundledToolWorld&) = delete;

    const fs::path& root() const { return m_sandbox.dir(); }
    fs::path resources() const { return root() / "resources"; }
    fs::path tool() const { return resources() / "bin" / "halvets"; }
    fs::path tool_folder() const { return resources() / "bin"; }
    fs::path user_path_file() const { return root() / "config" / "environment.d" / "60-halvets-path.conf"; }

    // The desktop's tool: a copy, so that it is a file of its own.
    fs::path install_tool() const { return copy_fake(tool_folder()); }

    // Another `halvets`, a copy of the fake in <root>/<folder>.
    fs::path copy_fake(const fs::path& folder) const
    {
        fs::path dir = folder.is_absolute() ? folder : root() / folder;
        fs::create_directories(dir);
        fs::copy_file(fake::binary(), dir / "halvets", fs::copy_options::overwrite_existing);
        return dir / "halvets";
    }

    // Replaces the whole PATH, in search order: {a, b} gives "a:b" and an empty list gives an
    // empty PATH. The system's folders are gone, so a test can't count on finding other programs
    // by name.
    void set_path(const std::vector<fs::path>& folders)
    {
        std::string text;
        for (const auto& folder : folders)
            text += (text.empty() ? "" : ":") + folder.string();
        platform::environment::set("PATH", text.c_str());
    }

    // What every fake prints for `--version`.
    void answer_version(const std::string& stdout_text, int exit_code = 0)
    {
        m_sandbox.answer({{"stdout", stdout_text}, {"exit", exit_code}});
    }
    void answer(const fake::json& rule) { m_sandbox.answer(rule); }

    // The cache test counts on a reading covering just the calls since the one before.
    std::size_t probe_count() const { return m_sandbox.calls().size(); }

    // A standalone shim whose "halvets.cmd" (a script running the fake)
    // lives in <root>/<command_folder>.
    StandaloneCliShim make_shim(const fs::path& command_folder = "standalone") const
    {
        fs::path local = root() / "local";
        fs::path shim_folder = local / "Halvets" / "CLI";
        fs::create_directories(shim_folder);
        platform::environment::set("LOCALAPPDATA", local.c_str());
        fs::path folder = root() / command_folder;
        fs::create_directories(folder);
        fs::path command = folder / "halvets.cmd";
        // One line with the command file's path; the script in turn names the shim's folder in a
        // comment line, so each file refers to the other. exec replaces the shell, so the fake's
        // exit code or signal is the command's own.
        std::ofstream(shim_folder / "shim-path") << command.string() << "\n";
        std::ofstream(command) << "#!/bin/sh\n# " << shim_folder.string() << "\nexec '" << fake::binary().string()
                               << "' \"$@\"\n";
        ::chmod(command.c_str(), 0755);
        return {shim_folder, command};
    }

    BundledToolContext context(const std::string& identifier = k_production_id)
    {
        BundledToolContext context;
        context.identifier = identifier;
        context.desktop_version = "2.19.0";
        context.resources = resources();
        // Shared, not copied: contexts from one world use one cache and one install error, and a
        // context that outlives the world keeps the state and the process owner alive.
        context.state = m_state;
        context.processes = m_processes;
        return context;
    }

    BundledToolState& state() { return *m_state; }
    platform::ProcessOwner& processes() { return *m_processes; }

    // An empty file gives an empty string, which differs from none for a file that can't be
    // opened.
    std::optional<std::string> read(const fs::path& file) const
    {
        std::ifstream in(file);
        if (!in)
            return std::nullopt;
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    // Declared first and so destroyed last: the world lets go of its process owner before the
    // temporary folder's owner is destroyed.
    fake::Sandbox m_sandbox;
    std::shared_ptr<BundledToolState> m_state;
    std::shared_ptr<platform::ProcessOwner> m_processes = std::make_shared<platform::ProcessOwner>();
    std::map<std::string, std::optional<std::string>> m_saved;
};

} // namespace bundled_tool::testing
