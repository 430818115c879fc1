// The repository tests' git world, with no network: local bare
// repositories reached through their canonical https URLs, which
// url.<base>.insteadOf (in the program's environment, platform/environment,
// inherited by every git child) turns into SSH addresses that an SSH stand-in serves from the
// local folder; the same stand-in refuses every key for the host
// "denied.example.test" and, for "chatty.example.test", sends a mebibyte of
// "remote:" lines before it says the repository is not found. A refused port stands for an unreachable server
// and a port that never answers for a stalled one.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "platform/process.h"
#include "platform/process_owner.h"
#include "repository/testing/support.h"
#include "util/testing/result_matchers.h"

namespace repository::testing {

inline constexpr const char* k_https_base = "https://git.example.test/";
inline constexpr const char* k_unreachable_base = "https://unreachable.example.test/";
inline constexpr const char* k_stalled_base = "https://stalled.example.test/";
inline constexpr std::size_t k_chatty_bytes = 1 << 20;

// A loopback port bound and never accepted on: it refuses connections,
// or, listening, takes them and never answers.
class LoopbackPort {
public:
    enum class Kind { Refusing, Stalling };

    explicit LoopbackPort(Kind kind)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        if (kind == Kind::Stalling)
            ::listen(m_fd, 16);
        socklen_t size = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size);
        m_port = ntohs(address.sin_port);
    }
    ~LoopbackPort() { ::close(m_fd); }
    LoopbackPort(const LoopbackPort&) = delete;
    LoopbackPort& operator=(const LoopbackPort&) = delete;

    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

inline void set_env(const char* name, const std::string& value)
{
    platform::environment::set(name, value);
}

inline std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

class GitWorld {
public:
    explicit GitWorld(platform::ProcessOwner& owner) : m_owner(owner)
    {
        set_env("GIT_CONFIG_NOSYSTEM", "1");
        set_env("GIT_CONFIG_GLOBAL", "/dev/null");
        set_env("GIT_CONFIG_COUNT", "3");
        set_env("GIT_CONFIG_KEY_0", "url.git@git.example.test:.insteadOf");
        set_env("GIT_CONFIG_VALUE_0", k_https_base);
        set_env("GIT_CONFIG_KEY_1", "url.http://127.0.0.1:" + std::to_string(m_refused.port()) + "/.insteadOf");
        set_env("GIT_CONFIG_VALUE_1", k_unreachable_base);
        set_env("GIT_CONFIG_KEY_2", "url.http://127.0.0.1:" + std::to_string(m_stalled.port()) + "/.insteadOf");
        set_env("GIT_CONFIG_VALUE_2", k_stalled_base);
        // Arguments: the host, then the remote command; "-G" is git asking
        // whether this is OpenSSH (it is not).
        write_file(root() / "ssh-stand-in",
            "#!/bin/sh\n"
            "[ \"$1\" = -G ] && exit 1\n"
            "if [ \"$1\" = git@denied.example.test ]; then\n"
            "  echo 'git@denied.example.test: Permission denied (publickey).' >&2\n"
            "  exit 255\n"
            "fi\n"
            "if [ \"$1\" = git@chatty.example.test ]; then\n"
            "  yes 'remote: Counting objects' | head -c " + std::to_string(k_chatty_bytes) + " >&2\n"
            "  echo >&2; echo 'ERROR: Repository not found.' >&2\n"
            "  exit 1\n"
            "fi\n"
            "cd '" + remotes().string() + "' && exec sh -c \"$2\"\n");
        std::filesystem::permissions(root() / "ssh-stand-in", std::filesystem::perms::owner_all);
        set_env("GIT_SSH_COMMAND", (root() / "ssh-stand-in").string());
    }

    const std::filesystem::path& root() const { return m_temp.path(); }
    std::filesystem::path remotes() const { return root() / "remotes"; }

    // A bare repository at remotes/<path>.git with a README and docs/, and
    // its https URL.
    std::string make_remote(const std::string& path)
    {
        auto work = root() / "work" / path;
        write_file(work / "README.md", "# " + path + "\n");
        write_file(work / "docs" / "guide.md", "guide\n");
        auto bare = remotes() / (path + ".git");
        sh("git -C " + quoted(work) + " init -q -b main && git -C " + quoted(work) + " add -A && git -C " + quoted(work)
            + " -c user.name=Test -c user.email=test@example.test commit -q -m init && git clone -q --bare "
            + quoted(work) + " " + quoted(bare));
        return std::string(k_https_base) + path + ".git";
    }

    // A working tree at `folder` with `remotes` (name, URL) and no fetch.
    void make_working_tree(const std::filesystem::path& folder,
        const std::vector<std::pair<std::string, std::string>>& remotes)
    {
        write_file(folder / "notes.txt", "mine\n");
        sh("git -C " + quoted(folder) + " init -q");
        for (const auto& [name, url] : remotes) {
            if (url.empty()) // a remote with no URL of its own
                sh("git -C " + quoted(folder) + " config remote." + name + ".fetch '+refs/heads/*:refs/remotes/" + name + "/*'");
            else
                sh("git -C " + quoted(folder) + " remote add " + name + " " + url);
        }
    }

private:
    // Runs a set-up shell line, in the program's environment
    // (platform/environment); the test fails when it does. Through the
    // tests' owner: a child it did not start, ended before its sweep saw it
    // alive, would pass for a run's orphan and be reaped under our wait.
    void sh(const std::string& line)
    {
        platform::SpawnRequest request;
        request.command = {"/bin/sh", {"-c", line}, {}, {}};
        request.stdout_target = platform::OutputTarget::inherit();
        request.stderr_target = platform::OutputTarget::inherit();
        auto child = m_owner.spawn(request);
        ASSERT_THAT(child, util::testing::IsOk()) << line;
        auto status = child->wait();
        ASSERT_THAT(status, util::testing::IsOk()) << line;
        ASSERT_TRUE(status->success()) << line << ": " << platform::exit_status_text(*status);
    }

    platform::ProcessOwner& m_owner;
    TempDir m_temp;
    LoopbackPort m_refused{LoopbackPort::Kind::Refusing};
    LoopbackPort m_stalled{LoopbackPort::Kind::Stalling};
};

// PATH replaced for a scope.
class PathOverride {
public:
    explicit PathOverride(const std::string& path)
    {
        if (auto old = platform::environment::get("PATH"))
            m_old = *old;
        set_env("PATH", path);
    }
    ~PathOverride() { set_env("PATH", m_old); }
    PathOverride(const PathOverride&) = delete;
    PathOverride& operator=(const PathOverride&) = delete;

private:
    std::string m_old;
};

} // namespace repository::testing
