// Preparing a repository (references judged, destination prepared, clone,
// remote match) against a bare `git clone` of the same repository, side by
// side: each iteration runs both, alternating which goes first. The
// repository (about 50 MB in 5,000 files, deterministic content) is built
// at start in a temporary folder and served over an SSH stand-in that runs
// git-upload-pack locally, reached through its canonical https URL by
// url.<base>.insteadOf, so both clones take the same road.
//
// Reported: the preparation's time per iteration, and the counters
// bare_ms, prepare_ms and ratio (prepare / bare, over all iterations).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "platform/environment.h"
#include "platform/path_search.h"
#include "repository/preparation.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int k_folders = 50;
constexpr int k_files_per_folder = 100;
constexpr std::size_t k_file_bytes = 10'000;
constexpr const char* k_clone_url = "https://bench.example.test/org/big.git";
constexpr const char* k_fingerprint = "bench.example.test/org/big";

void run(const std::string& line)
{
    if (std::system(line.c_str()) != 0)
        throw std::runtime_error("failed: " + line);
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// Lower-case letters and line feeds from a fixed seed: text that compresses
// about as well as source code does.
class Content {
public:
    std::string next_file()
    {
        std::string text(k_file_bytes, '\n');
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (i % 72 != 71)
                text[i] = static_cast<char>('a' + next() % 26);
        }
        return text;
    }

private:
    std::uint64_t next()
    {
        std::uint64_t z = (m_state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    std::uint64_t m_state = 19;
};

// The temporary world: the bare repository, the SSH stand-in and the
// environment that reaches them; removed at exit.
class World {
public:
    World()
    {
        char pattern[] = "/tmp/repository_bench.XXXXXX";
        if (!::mkdtemp(pattern))
            throw std::runtime_error("mkdtemp failed");
        m_root = pattern;
        fs::path work = m_root / "work";
        Content content;
        for (int folder = 0; folder < k_folders; ++folder) {
            fs::path dir = work / ("module" + std::to_string(folder));
            fs::create_directories(dir);
            for (int file = 0; file < k_files_per_folder; ++file)
                std::ofstream(dir / ("file" + std::to_string(file) + ".txt")) << content.next_file();
        }
        fs::path remotes = m_root / "remotes";
        run("git -C " + quoted(work) + " init -q -b main && git -C " + quoted(work) + " add -A && git -C "
            + quoted(work) + " -c user.name=Bench -c user.email=bench@example.test commit -q -m init"
            + " && git clone -q --bare " + quoted(work) + " " + quoted(remotes / "org/big.git") + " && git -C "
            + quoted(remotes / "org/big.git") + " repack -adq");
        fs::remove_all(work);

        fs::path stand_in = m_root / "ssh-stand-in";
        std::ofstream(stand_in) << "#!/bin/sh\n[ \"$1\" = -G ] && exit 1\ncd " << quoted(remotes)
                                << " && exec sh -c \"$2\"\n";
        fs::permissions(stand_in, fs::perms::owner_all);
        // In the program's environment, which the product's children and
        // the bare clone's start with.
        platform::environment::set("GIT_SSH_COMMAND", stand_in.string());
        platform::environment::set("GIT_CONFIG_NOSYSTEM", "1");
        platform::environment::set("GIT_CONFIG_GLOBAL", "/dev/null");
        platform::environment::set("GIT_CONFIG_COUNT", "1");
        platform::environment::set("GIT_CONFIG_KEY_0", "url.git@bench.example.test:.insteadOf");
        platform::environment::set("GIT_CONFIG_VALUE_0", "https://bench.example.test/");
        auto git = platform::find_on_path("git");
        if (!git)
            throw std::runtime_error("git is not on PATH");
        m_git = *git;
    }
    ~World()
    {
        std::error_code error;
        fs::remove_all(m_root, error);
    }

    fs::path fresh_destination() { return m_root / ("dest" + std::to_string(m_next++)); }
    const fs::path& git() const { return m_git; }

private:
    fs::path m_root;
    fs::path m_git;
    int m_next = 0;
};

World& world()
{
    static World instance;
    return instance;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// `git clone -- <url> .` in a new folder, output to the null device.
double bare_clone(const fs::path& destination)
{
    fs::create_directories(destination);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addchdir_np(&actions, destination.c_str());
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string program = world().git().string();
    char* argv[] = {program.data(), const_cast<char*>("clone"), const_cast<char*>("--"),
        const_cast<char*>(k_clone_url), const_cast<char*>("."), nullptr};
    auto env = platform::environment::snapshot();
    std::vector<char*> envp;
    for (auto& entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    auto start = Clock::now();
    pid_t pid;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("posix_spawn failed");
    int status = 0;
    ::waitpid(pid, &status, 0);
    double took = seconds_since(start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !fs::exists(destination / "module0"))
        throw std::runtime_error("bare clone failed");
    return took;
}

double prepare(platform::ProcessOwner& owner, const fs::path& destination)
{
    repository::GitRunner git{owner, {}};
    records::PrepareHalvetRepositoryInput input{destination.string(), k_clone_url, k_fingerprint, std::nullopt};
    auto start = Clock::now();
    auto outcome = repository::run_repository_preparation(git, input);
    double took = seconds_since(start);
    if (!outcome)
        throw std::runtime_error("preparation failed: " + outcome.error().message);
    return took;
}

void BM_PrepareAgainstBareClone(benchmark::State& state)
{
    platform::ProcessOwner owner;
    double bare_total = 0;
    double prepare_total = 0;
    bool prepare_first = false;
    try {
        world();
        for (auto _ : state) {
            fs::path for_bare = world().fresh_destination();
            fs::path for_prepare = world().fresh_destination();
            double bare = 0;
            double prepared = 0;
            if (prepare_first) {
                prepared = prepare(owner, for_prepare);
                bare = bare_clone(for_bare);
            } else {
                bare = bare_clone(for_bare);
                prepared = prepare(owner, for_prepare);
            }
            prepare_first = !prepare_first;
            bare_total += bare;
            prepare_total += prepared;
            state.SetIterationTime(prepared);
            fs::remove_all(for_bare);
            fs::remove_all(for_prepare);
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    auto n = static_cast<double>(state.iterations());
    state.counters["bare_ms"] = bare_total * 1000 / n;
    state.counters["prepare_ms"] = prepare_total * 1000 / n;
    state.counters["ratio"] = prepare_total / bare_total;
}
BENCHMARK(BM_PrepareAgainstBareClone)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace
