#include "platform/single_instance.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/environment.h"
#include "util/json_text.h"
#include "util/text.h"

namespace platform {

namespace {

util::Result<sockaddr_un> socket_address(const std::filesystem::path& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof(address.sun_path))
        return util::fail(util::Error::invalid("the socket path is too long: " + path.string()));
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    return address;
}

bool send_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Connects to a running primary; none when nobody answers.
util::UniqueFd connect_primary(const sockaddr_un& address)
{
    util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return {};
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return {};
    return fd;
}

// "<socket>.lock" beside the socket, held while a start checks for a
// primary and binds, and while a primary removes its socket: without it a
// start that found nobody could remove the socket another start had just
// bound, and both would listen. The file itself stays, so every start locks
// the same one.
util::Result<util::UniqueFd> lock_socket(const std::filesystem::path& socket_path)
{
    std::filesystem::path lock_path = socket_path;
    lock_path += ".lock";
    util::UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd)
        return util::fail(util::Error::from_errno("Failed to open " + lock_path.string(), errno));
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            return util::fail(util::Error::from_errno("Failed to lock " + lock_path.string(), errno));
    }
    return fd;
}

constexpr std::string_view k_too_long = "too-long";
constexpr std::string_view k_not_utf8 = "not-utf8";

// The message of a later start: its command line, or, when that can't be
// handed over whole, no arguments and the reason.
std::string handover_message(
    const std::vector<std::string>& args, const std::string& cwd, SingleInstance::Dropped& dropped)
{
    using Dropped = SingleInstance::Dropped;
    dropped = std::all_of(args.begin(), args.end(), util::is_valid_utf8) ? Dropped::Nothing : Dropped::NotUtf8;
    if (dropped == Dropped::Nothing) {
        // The folder is not used by the receiver; it is not worth a refusal.
        util::Json message = {{"args", args}, {"cwd", util::is_valid_utf8(cwd) ? cwd : std::string()}};
        std::string text = util::to_compact_json(message);
        if (text.size() <= SingleInstance::k_max_message)
            return text;
        dropped = Dropped::TooLong;
    }
    util::Json reason(dropped == Dropped::TooLong ? k_too_long : k_not_utf8);
    return util::to_compact_json({{"args", util::Json::array()}, {"cwd", ""}, {"dropped", reason}});
}

SingleInstance::Handover read_handover(std::string_view text)
{
    using Dropped = SingleInstance::Dropped;
    SingleInstance::Handover unreadable {{}, {}, Dropped::Unreadable};
    auto message = util::parse_json(text);
    if (!message || !message->is_object())
        return unreadable;
    if (auto dropped = message->find("dropped"); dropped != message->end()) {
        if (*dropped == k_too_long)
            return {{}, {}, Dropped::TooLong};
        if (*dropped == k_not_utf8)
            return {{}, {}, Dropped::NotUtf8};
        return unreadable;
    }
    auto args = message->find("args");
    auto cwd = message->find("cwd");
    if (args == message->end() || !args->is_array())
        return unreadable;
    SingleInstance::Handover handover;
    for (const auto& arg : *args) {
        if (!arg.is_string())
            return unreadable;
        handover.args.push_back(arg.get<std::string>());
    }
    if (cwd != message->end() && cwd->is_string())
        handover.cwd = cwd->get<std::string>();
    return handover;
}

} // namespace

util::Result<std::filesystem::path> SingleInstance::default_socket_path(const std::string& identifier)
{
    auto runtime = environment::get("XDG_RUNTIME_DIR");
    std::filesystem::path dir;
    if (runtime && runtime->starts_with('/')) {
        dir = *runtime;
    } else {
        dir = "/tmp/halvets-" + std::to_string(::getuid());
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            return util::fail(util::Error::from_errno("Failed to create " + dir.string(), errno));
        struct stat info{};
        // Another user could have made the folder first: never trust it.
        if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid()
            || (info.st_mode & 077) != 0)
            return util::fail(util::Error::invalid(dir.string() + " is not a private folder of this user"));
    }
    return dir / (identifier + ".sock");
}

util::Result<SingleInstance::Acquired> SingleInstance::acquire(const std::filesystem::path& socket_path,
    const std::vector<std::string>& args, const std::string& cwd, OnMessage on_message)
{
    auto address = TRY(socket_address(socket_path));
    // Closing it, on every return, lets the next start check.
    auto lock = TRY(lock_socket(socket_path));
    if (util::UniqueFd fd = connect_primary(address)) {
        lock.reset();
        Dropped dropped = Dropped::Nothing;
        bool sent = send_all(fd.get(), handover_message(args, cwd, dropped));
        fd.reset();
        if (!sent)
            return util::fail(util::Error::io("Failed to hand the command line to the running instance"));
        return Acquired{Role::Secondary, nullptr, dropped};
    }
    // Nobody answers: a socket file left behind by a crash is removed.
    ::unlink(socket_path.c_str());
    util::UniqueFd listen_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listen_fd)
        return util::fail(util::Error::from_errno("Failed to create the instance socket", errno));
    mode_t old_mask = ::umask(077);
    int bound = ::bind(listen_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    int bind_errno = errno;
    ::umask(old_mask);
    if (bound != 0)
        return util::fail(util::Error::from_errno("Failed to bind " + socket_path.string(), bind_errno));
    if (::listen(listen_fd.get(), 8) != 0) {
        int err = errno;
        ::unlink(socket_path.c_str());
        return util::fail(util::Error::from_errno("Failed to listen on " + socket_path.string(), err));
    }
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        int err = errno;
        ::unlink(socket_path.c_str());
        return util::fail(util::Error::from_errno("Failed to create a pipe", err));
    }
    std::unique_ptr<SingleInstance> listener(new SingleInstance(std::move(listen_fd), util::UniqueFd(pipe_fds[0]),
        util::UniqueFd(pipe_fds[1]), socket_path, std::move(on_message)));
    return Acquired{Role::Primary, std::move(listener)};
}

SingleInstance::SingleInstance(util::UniqueFd listen_fd, util::UniqueFd stop_read, util::UniqueFd stop_write,
    std::filesystem::path path, OnMessage on_message)
    : m_listen_fd(std::move(listen_fd))
    , m_stop_read(std::move(stop_read))
    , m_stop_write(std::move(stop_write))
    , m_path(std::move(path))
    , m_on_message(std::move(on_message))
{
    m_thread = std::thread([this] { serve(); });
}

SingleInstance::~SingleInstance()
{
    char byte = 1;
    (void)!::write(m_stop_write.get(), &byte, 1);
    if (m_thread.joinable())
        m_thread.join();
    // Under the lock, so the socket removed is this one and not a later primary's.
    auto lock = lock_socket(m_path);
    m_listen_fd.reset();
    m_stop_read.reset();
    m_stop_write.reset();
    ::unlink(m_path.c_str());
}

void SingleInstance::serve()
{
    while (true) {
        pollfd fds[2] = {{m_listen_fd.get(), POLLIN, 0}, {m_stop_read.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents)
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        util::UniqueFd client(::accept4(m_listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client)
            continue;
        handle_client(client.get());
    }
}

void SingleInstance::handle_client(int fd)
{
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::getuid())
        return;
    // A slow or silent peer must not hold the listener: the whole message
    // has this long, however it trickles in.
    auto deadline = std::chrono::steady_clock::now() + k_message_time;
    std::string text;
    char buffer[4096];
    // Whatever arrives is a later start: it is answered even when its message is not.
    Handover handover;
    while (true) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd readable{fd, POLLIN, 0};
        int ready = left.count() > 0 ? ::poll(&readable, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        ssize_t n = 0; // out of time: what came is the message
        if (ready > 0) {
            n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
        }
        if (n <= 0) {
            handover = read_handover(text);
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > k_max_message) {
            handover.dropped = Dropped::TooLong;
            break;
        }
    }
    if (m_on_message)
        m_on_message(std::move(handover));
}

} // namespace platform
