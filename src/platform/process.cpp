// spawn(): a child prepared here and started directly or under a keeper
// (the other parts of the process layer: child_start, keeper, keeper_client,
// child_process, descriptors, proc_reader).
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <tuple>

#include "platform/child_start.h"
#include "platform/descriptors.h"
#include "platform/keeper_client.h"
#include "platform/spawn_request.h"

namespace platform {

namespace {

void ensure_sigpipe_ignored()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // A child that closes its stdin must not kill us when we write the
        // cancel line; the application ignores SIGPIPE anyway.
        struct sigaction current {};
        // Only the default disposition is replaced, so a handler the program installed stays. The
        // change applies to the whole process, and call_once keeps concurrent spawns from
        // repeating it.
        if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
            ::signal(SIGPIPE, SIG_IGN);
    });
}

// The child's end in `write_end`; the parent's, for a pipe, in `read_end`.
util::Result<void> open_output(const OutputTarget& target, int standard_fd, UniqueFd& read_end, UniqueFd& write_end)
{
    switch (target.kind) {
    case OutputTarget::Kind::Inherit:
        write_end.reset(inherited_or_null(standard_fd, O_WRONLY));
        if (!write_end)
            return util::fail(util::Error::from_errno("standard stream", errno));
        return {};
    case OutputTarget::Kind::Pipe:
        if (!make_pipe(read_end, write_end))
            return util::fail(util::Error::from_errno("pipe", errno));
        return {};
    case OutputTarget::Kind::Null:
        write_end.reset(above_stdio(::open("/dev/null", O_WRONLY | O_CLOEXEC)));
        if (!write_end)
            return util::fail(util::Error::from_errno("/dev/null", errno));
        return {};
    case OutputTarget::Kind::Append: {
        // Non-blocking so a FIFO planted at the path can't hang us; refused below.
        int fd = ::open(target.file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
        // O_NOFOLLOW refuses a link only as the last part of the path. A FIFO without a reader
        // already fails here, because of O_NONBLOCK; one with a reader opens and is caught by the
        // file type test.
        if (fd < 0)
            return util::fail(util::Error::from_errno(target.file.string(), errno));
        write_end.reset(above_stdio(fd));
        struct stat st;
        if (!write_end || ::fstat(write_end.get(), &st) != 0)
            return util::fail(util::Error::from_errno(target.file.string(), errno));
        // The open descriptor was examined, not the path, so a file swapped in later can't pass
        // for this one. Setting the flags to O_APPEND alone afterwards clears O_NONBLOCK, which
        // the child would otherwise inherit.
        if (!S_ISREG(st.st_mode))
            return util::fail(util::Error::from_errno(target.file.string(), EINVAL));
        ::fcntl(write_end.get(), F_SETFL, O_APPEND);
        return {};
    }
    }
    // Reached only when `kind` holds none of the enumerators.
    return util::fail(util::Error::from_errno("output", EINVAL));
}

// Builds the null-terminated array that exec expects: two strings give three entries. The entries
// point into `strings`, which must outlive the result and not be resized, since moving a short
// string moves its characters.
std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

} // namespace

// Opens the streams, builds the argument and environment arrays, then starts the child under a
// keeper or directly. `setup` holds only raw pointers and descriptor numbers, so the locals behind
// it must live until the start call has returned. The UniqueFds close whatever was opened on each
// early return.
util::Expected<ChildProcess, SpawnFailure> spawn(const SpawnRequest& request)
{
    if (auto refused = check_spawn_request(request))
        return tl::unexpected(std::move(*refused));
    ensure_sigpipe_ignored();

    std::error_code ec;
    const Command& command = request.command;
    // Resolved against our current folder, not command.working_dir: with ours at /a and the
    // child's at /b, "bin/x" means /a/bin/x.
    std::filesystem::path program = command.program.is_absolute()
        ? command.program
        : std::filesystem::absolute(command.program, ec);
    if (ec)
        return spawn_fail(SpawnStage::Prepare, "cannot resolve the program path", ec.value());

    UniqueFd child_in, parent_in, out_read, out_write, err_read, err_write;
    if (request.stdin_mode == StdinMode::Pipe) {
        // For stdin the child takes the reading end and we keep the writing end, the reverse of
        // the outputs below.
        if (!make_pipe(child_in, parent_in))
            return spawn_fail(SpawnStage::Prepare, "pipe", errno);
    } else if (request.stdin_mode == StdinMode::Inherit) {
        child_in.reset(inherited_or_null(0, O_RDONLY));
        if (!child_in)
            return spawn_fail(SpawnStage::Prepare, "standard input", errno);
    } else {
        child_in.reset(above_stdio(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
        if (!child_in)
            return spawn_fail(SpawnStage::Prepare, "/dev/null", errno);
    }
    // Each output is opened on its own. When both append to one file they have separate file
    // offsets, and O_APPEND is what keeps them from overwriting each other.
    for (auto [target, standard_fd, read_end, write_end] :
        {std::tuple{&request.stdout_target, 1, &out_read, &out_write},
            std::tuple{&request.stderr_target, 2, &err_read, &err_write}}) {
        auto opened = open_output(*target, standard_fd, *read_end, *write_end);
        if (!opened)
            return tl::unexpected(SpawnFailure{SpawnStage::Prepare, std::move(opened.error())});
    }

    std::vector<std::string> argv_strings;
    argv_strings.reserve(command.args.size() + 1);
    // The child sees only the file name as argv[0], "tar" for /usr/bin/tar, while `setup.program`
    // keeps the full path.
    argv_strings.push_back(program.filename().string());
    argv_strings.insert(argv_strings.end(), command.args.begin(), command.args.end());
    std::vector<std::string> env_strings = environment::for_child(command.env);
    std::string program_text = program.string();
    std::string dir_text = command.working_dir ? command.working_dir->string() : std::string();
    auto argv = pointers(argv_strings);
    auto envp = pointers(env_strings);

    ChildSetup setup;
    setup.program = program_text.c_str();
    setup.argv = argv.data();
    setup.envp = envp.data();
    setup.working_dir = command.working_dir ? dir_text.c_str() : nullptr;
    // The child's ends stay owned here and are closed when spawn() returns. If we kept a writing
    // end open, reading the child's output would never reach end of file.
    setup.stdin_fd = child_in.get();
    setup.stdout_fd = out_write.get();
    setup.stderr_fd = err_write.get();
    setup.parent = ::getpid();
    setup.death_signal = request.lifetime == Lifetime::Run;
    // Asked for once, by the first spawn to get here, and reused by later ones.
    static const int max_fd = descriptor_limit();
    setup.max_fd = max_fd;

    void* stack = child_stack();
    if (!stack)
        return spawn_fail(SpawnStage::Prepare, "mmap", errno);
    if (request.mechanism == ContainmentMechanism::Keeper) {
        auto kept = start_with_keeper(request, setup, stack);
        if (!kept)
            return tl::unexpected(std::move(kept.error()));
        // The pidfd is left unset because pidfd() answers with the status pipe when there is a
        // keeper.
        ChildProcess child(kept->child, kill_scope_of(request.containment), UniqueFd(), std::move(parent_in), std::move(out_read),
            std::move(err_read));
        // The values must follow the field order of KeeperLink: all four descriptors have the same
        // type, so a swapped pair would still compile.
        child.m_keeper = {kept->keeper, kept->keeper_is_ours, std::move(kept->keeper_pidfd), std::move(kept->holder_pidfd),
            std::move(kept->control), std::move(kept->status)};
        return child;
    }

    pid_t pid = start_child_unsignalled(setup, stack);
    // Saved at once, before another call can change errno.
    int start_errno = errno;
    if (pid < 0)
        return spawn_fail(SpawnStage::Prepare, k_start_call, start_errno);
    // A child was created but its set-up or exec failed. No handle will exist to reap it, so it is
    // reaped here; otherwise it would remain a zombie.
    if (setup.error != 0) {
        int status;
        waitpid_retry(pid, &status, 0);
        return start_failure(setup.stage, setup.what, setup.error, program_text);
    }

    // The unreaped child keeps its pid from being reused, so this can't open a stranger even if
    // the child has already ended. A kernel without the call gives -1, and the start still
    // succeeds with no pidfd.
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    return ChildProcess(pid, kill_scope_of(request.containment), std::move(pidfd), std::move(parent_in), std::move(out_read),
        std::move(err_read));
}

} // namespace platform
