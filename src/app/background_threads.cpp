/*
 * Starts stoppable threads and ends them together: try_start() keeps each one in a vector that
 * stop_and_join() signals, joins and empties.
 */
#include "app/background_threads.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "util/log.h"

namespace app {

void BackgroundThreads::start(Body body)
{
    if (!try_start(std::move(body))) {
        std::fputs("failed to spawn thread\n", stderr);
        std::abort();
    }
}

util::Result<void> BackgroundThreads::try_start(Body body)
{
    if (!body)
        return {};
    try {
        m_threads.emplace_back([body = std::move(body)](std::stop_token stop) {
            // An exception leaving a thread's function would call std::terminate, so a failing
            // body ends only its own thread.
            try {
                body(std::move(stop));
            } catch (const std::exception& error) {
                util::log::error(util::log::k_target, std::string("A background thread failed: ") + error.what());
            } catch (...) {
                util::log::error(util::log::k_target, "A background thread failed");
            }
        });
    } catch (const std::system_error& error) {
        return util::fail(util::Error::from_errno("cannot start a thread", error.code().value()));
    }
    return {};
}

void BackgroundThreads::stop_and_join()
{
    // All are asked before the first join blocks, so the bodies wind down side by side instead of
    // one after another.
    for (auto& thread : m_threads)
        thread.request_stop();
    for (auto& thread : m_threads) {
        if (thread.joinable())
            thread.join();
    }
    m_threads.clear();
}

} // namespace app
