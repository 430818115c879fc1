// One running instance per user: the first start listens on a Unix socket
// in the user's runtime folder; a later start hands its command line to it
// and ends.
//
// Thread-safety: the message callback runs on the listener's own thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "util/result.h"

namespace platform {

class SingleInstance {
public:
    using OnMessage = std::function<void(std::vector<std::string> args, std::string cwd)>;

    // Messages above this size are refused unread.
    static constexpr std::size_t k_max_message = 64 * 1024;

    enum class Role { Primary, Secondary };

    struct Acquired {
        Role role;
        // Set for the primary: listens until destroyed.
        std::unique_ptr<SingleInstance> listener;
    };

    // Becomes the primary at `socket_path`, or, when a primary answers
    // there, sends it `args` and `cwd` and reports Secondary.
    static util::Result<Acquired> acquire(const std::filesystem::path& socket_path,
        const std::vector<std::string>& args, const std::string& cwd, OnMessage on_message);

    // "<runtime dir>/<identifier>.sock": $XDG_RUNTIME_DIR, or a private
    // folder under /tmp when it is unset.
    static util::Result<std::filesystem::path> default_socket_path(const std::string& identifier);

    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

private:
    SingleInstance(int listen_fd, int stop_read, int stop_write, std::filesystem::path path, OnMessage on_message);
    void serve();
    void handle_client(int fd);

    int m_listen_fd;
    int m_stop_read;
    int m_stop_write;
    std::filesystem::path m_path;
    OnMessage m_on_message;
    std::thread m_thread;
};

} // namespace platform
