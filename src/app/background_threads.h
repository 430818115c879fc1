// The threads that start-up leaves running (the command-line tool's
// reconciliation, the wake monitor), owned by the application: each gets a
// stop token, and stop_and_join() asks them all to stop and waits for them
// before the shell they use goes away.
//
// Thread-safety: start() and stop_and_join() on the main thread.
#pragma once

#include <functional>
#include <stop_token>
#include <thread>
#include <vector>

#include "util/result.h"

namespace app {

class BackgroundThreads {
public:
    using Body = std::function<void(std::stop_token)>;

    BackgroundThreads() = default;
    ~BackgroundThreads() { stop_and_join(); }

    BackgroundThreads(const BackgroundThreads&) = delete;
    BackgroundThreads& operator=(const BackgroundThreads&) = delete;

    // Runs `body` on a new thread; nothing for an empty body. A thread that
    // cannot be created ends the process ("failed to spawn thread").
    void start(Body body);
    // As start(), but a thread that cannot be created is a failure.
    util::Result<void> try_start(Body body);

    // Requests every thread to stop, then joins them all. A body that does
    // not watch its token is waited for until it ends by itself.
    void stop_and_join();

private:
    std::vector<std::jthread> m_threads;
};

} // namespace app
