#include "platform/single_instance.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "util/json_text.h"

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

// Connects to a running primary; -1 when none answers.
int connect_primary(const sockaddr_un& address)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

util::Result<std::filesystem::path> SingleInstance::default_socket_path(const std::string& identifier)
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::filesystem::path dir;
    if (runtime && runtime[0] == '/') {
        dir = runtime;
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
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (int fd = connect_primary(address); fd >= 0) {
            util::Json message = {{"args", args}, {"cwd", cwd}};
            std::string text = util::to_compact_json(message);
            bool sent = text.size() <= k_max_message && send_all(fd, text);
            ::close(fd);
            if (!sent)
                return util::fail(util::Error::io("Failed to hand the command line to the running instance"));
            return Acquired{Role::Secondary, nullptr};
        }
        // Nobody answers: a socket file left behind by a crash is removed.
        ::unlink(socket_path.c_str());
        int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listen_fd < 0)
            return util::fail(util::Error::from_errno("Failed to create the instance socket", errno));
        mode_t old_mask = ::umask(077);
        int bound = ::bind(listen_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        int bind_errno = errno;
        ::umask(old_mask);
        if (bound != 0) {
            ::close(listen_fd);
            // Another start won the race: hand over to it instead.
            if (bind_errno == EADDRINUSE)
                continue;
            return util::fail(util::Error::from_errno("Failed to bind " + socket_path.string(), bind_errno));
        }
        if (::listen(listen_fd, 8) != 0) {
            int err = errno;
            ::close(listen_fd);
            return util::fail(util::Error::from_errno("Failed to listen on " + socket_path.string(), err));
        }
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
            int err = errno;
            ::close(listen_fd);
            return util::fail(util::Error::from_errno("Failed to create a pipe", err));
        }
        std::unique_ptr<SingleInstance> listener(
            new SingleInstance(listen_fd, pipe_fds[0], pipe_fds[1], socket_path, std::move(on_message)));
        return Acquired{Role::Primary, std::move(listener)};
    }
    return util::fail(util::Error::io("Failed to become or reach the running instance"));
}

SingleInstance::SingleInstance(int listen_fd, int stop_read, int stop_write, std::filesystem::path path,
    OnMessage on_message)
    : m_listen_fd(listen_fd)
    , m_stop_read(stop_read)
    , m_stop_write(stop_write)
    , m_path(std::move(path))
    , m_on_message(std::move(on_message))
{
    m_thread = std::thread([this] { serve(); });
}

SingleInstance::~SingleInstance()
{
    char byte = 1;
    (void)!::write(m_stop_write, &byte, 1);
    if (m_thread.joinable())
        m_thread.join();
    ::close(m_listen_fd);
    ::close(m_stop_read);
    ::close(m_stop_write);
    ::unlink(m_path.c_str());
}

void SingleInstance::serve()
{
    while (true) {
        pollfd fds[2] = {{m_listen_fd, POLLIN, 0}, {m_stop_read, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents)
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        int client = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        handle_client(client);
        ::close(client);
    }
}

void SingleInstance::handle_client(int fd)
{
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::getuid())
        return;
    // A slow or silent peer must not hold the listener forever.
    timeval timeout{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string text;
    char buffer[4096];
    while (true) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > k_max_message)
            return;
    }
    auto message = util::parse_json(text);
    if (!message || !message->is_object())
        return;
    auto args = message->find("args");
    auto cwd = message->find("cwd");
    if (args == message->end() || !args->is_array())
        return;
    std::vector<std::string> list;
    for (const auto& arg : *args) {
        if (!arg.is_string())
            return;
        list.push_back(arg.get<std::string>());
    }
    std::string dir = cwd != message->end() && cwd->is_string() ? cwd->get<std::string>() : std::string();
    if (m_on_message)
        m_on_message(std::move(list), std::move(dir));
}

} // namespace platform
