// One running instance per user: the first start listens on a Unix socket
// in the user's runtime folder; a later start hands its command line to it
// and ends. A lock file beside the socket makes checking and binding one
// step, so starts at the same instant still find one primary.
//
// Thread-safety: the message callback runs on the listener's own thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "util/result.h"
#include "util/unique_fd.h"

namespace platform {

class SingleInstance {
public:
    // Why a later start's arguments did not reach the running instance.
    enum class Dropped {
        Nothing,
        TooLong,    // the message would be larger than k_max_message
        NotUtf8,    // an argument is not UTF-8, which the message can't carry unchanged
        Unreadable, // what arrived was not a message
    };

    // A later start's command line as the running instance received it.
    struct Handover {
        std::vector<std::string> args; // the program path first; empty when dropped
        std::string cwd;               // empty when dropped or not UTF-8
        Dropped dropped = Dropped::Nothing;
    };

    using OnMessage = std::function<void(Handover handover)>;

    // A message is not read past this size: the start still counts, without its arguments.
    static constexpr std::size_t k_max_message = 64 * 1024;
    // Nor read for longer than this, counted from its connection.
    static constexpr std::chrono::milliseconds k_message_time{2000};

    enum class Role { Primary, Secondary };

    struct Acquired {
        Role role;
        // Set for the primary: listens until destroyed.
        std::unique_ptr<SingleInstance> listener;
        // For the secondary: what it could not hand over.
        Dropped dropped = Dropped::Nothing;
    };

    // Becomes the primary at `socket_path`, or, when a primary answers
    // there, sends it `args` and `cwd` and reports Secondary. Arguments that
    // can't be handed over are left out of the message, never the message
    // itself: the primary still hears of the start.
    static util::Result<Acquired> acquire(const std::filesystem::path& socket_path,
        const std::vector<std::string>& args, const std::string& cwd, OnMessage on_message);

    // "<runtime dir>/<identifier>.sock": $XDG_RUNTIME_DIR, or a private
    // folder under /tmp when it is unset.
    static util::Result<std::filesystem::path> default_socket_path(const std::string& identifier);

    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

private:
    SingleInstance(util::UniqueFd listen_fd, util::UniqueFd stop_read, util::UniqueFd stop_write,
        std::filesystem::path path, OnMessage on_message);
    void serve();
    void handle_client(int fd);

    util::UniqueFd m_listen_fd;
    util::UniqueFd m_stop_read;
    util::UniqueFd m_stop_write;
    std::filesystem::path m_path;
    OnMessage m_on_message;
    std::thread m_thread;
};

} // namespace platform
