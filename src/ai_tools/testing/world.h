// Test support for the AI tools: a private world in a temporary folder with
// the command-line tool's configuration folder (APPDATA), a search path
// that starts empty, and fake-halvets answering from its stock AI tools
// scenario. PATH, APPDATA, XDG_CONFIG_HOME and HOME are restored
// afterwards.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "tests/fixtures/fake_tool.h"
#include "tests/fixtures/saved_environment.h"

namespace ai_tools::testing {

namespace fs = std::filesystem;

class AiToolsWorld {
public:
    AiToolsWorld()
    {
        fs::create_directories(root() / "empty");
        fs::create_directories(root() / "home");
        platform::environment::set("APPDATA", (root() / "appdata").c_str());
        platform::environment::set("HOME", (root() / "home").c_str());
        platform::environment::set("PATH", (root() / "empty").c_str());
        m_sandbox.scenario(m_scenario);
    }

    AiToolsWorld(const AiToolsWorld&) = delete;
    AiToolsWorld& operator=(const AiToolsWorld&) = delete;

    const fs::path& root() const { return m_sandbox.dir(); }
    fake::Sandbox& sandbox() { return m_sandbox; }
    fs::path registry_path() const { return root() / "appdata" / "halvets" / "local-roots.json"; }

    void write_registry(const std::string& text) const { write(registry_path(), text); }

    // A folder <root>/<name>, made.
    fs::path folder(const std::string& name) const
    {
        fs::create_directories(root() / name);
        return root() / name;
    }

    static void write(const fs::path& path, const std::string& text)
    {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    // Copies of the fake named `names` in <root>/<folder>, which becomes PATH.
    fs::path put_on_path(const std::vector<std::string>& names, const std::string& folder = "bin")
    {
        auto dir = m_sandbox.install_copies(folder, names);
        platform::environment::set("PATH", dir.c_str());
        return dir;
    }

    // Replaces the rule for `program --version` with `rule`.
    void answer_version(const std::string& program, fake::json rule)
    {
        rule["program"] = program;
        rule["argv"] = fake::json::array({"--version"});
        for (auto& existing : m_scenario["rules"]) {
            if (existing.value("program", "") == program)
                existing = rule;
        }
        m_sandbox.scenario(m_scenario);
    }

    // Back to the stock scenario.
    void reset_scenario()
    {
        m_scenario = fake::stock_scenario("ai_tools.json");
        m_sandbox.scenario(m_scenario);
    }

private:
    fixtures::SavedEnvironment m_saved{"PATH", "APPDATA", "XDG_CONFIG_HOME", "HOME"};
    fake::Sandbox m_sandbox;
    fake::json m_scenario = fake::stock_scenario("ai_tools.json");
};

} // namespace ai_tools::testing
