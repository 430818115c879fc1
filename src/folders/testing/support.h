// Helpers of the folder tests: a temporary folder, and the folder commands
// run through the dispatcher of a headless shell, answered as the page
// sees them.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "dispatch/dispatcher.h"
#include "platform/environment.h"
#include "shell/headless/headless_shell.h"
#include "util/json_text.h"

namespace folders::testing {

class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "folders_test.XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// An environment variable set (or unset) for a test's lifetime.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value) : m_name(std::move(name))
    {
        m_old = platform::environment::get(m_name);
        apply(value);
    }
    ~ScopedEnv() { apply(m_old); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void apply(const std::optional<std::string>& value)
    {
        if (value)
            platform::environment::set(m_name.c_str(), value->c_str());
        else
            platform::environment::unset(m_name.c_str());
    }

    std::string m_name;
    std::optional<std::string> m_old;
};

// What a command answered: success and the JSON text, or the failure's
// message (or structured value as JSON text).
struct Reply {
    bool ok = false;
    std::string text;
};

// A headless shell whose dispatcher serves `commands`; the test manages
// the state the commands take.
class CommandRig {
public:
    explicit CommandRig(std::span<const dispatch::CommandEntry> commands)
        : m_shell(shell::AppFolders {})
        , m_dispatcher(m_shell, commands, m_pools)
    {
        m_shell.set_invoke_handler([this](shell::InvokeRequest& request) { return m_dispatcher.handle(request); });
    }

    shell::HeadlessShell& shell() { return m_shell; }

    // Sends the request; the answer comes later.
    std::future<shell::Answer> send(const std::string& command, util::Json args)
    {
        auto answer = m_shell.invoke("main", command, std::move(args));
        m_shell.run_pending();
        return answer;
    }

    static Reply reply(shell::Answer answer)
    {
        if (answer.ok)
            return {true, answer.json};
        auto value = util::parse_json(answer.json);
        return {false, value && value->is_string() ? value->get<std::string>() : answer.json};
    }

    Reply call(const std::string& command, util::Json args) { return reply(send(command, std::move(args)).get()); }

private:
    shell::HeadlessShell m_shell;
    dispatch::Pools m_pools;
    dispatch::Dispatcher m_dispatcher;
};

} // namespace folders::testing
