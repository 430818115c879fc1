// Process-wide state of the application shell that several parts share.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "util/mutex.h"

namespace shell {

// Raised once, on the first exit request, and never lowered: windows open
// at that moment are remembered for the next start.
class AppExitingFlag {
public:
    void raise() { m_value.exchange(1); }
    bool is_set() const { return m_value.load() != 0; }

private:
    std::atomic<std::uint8_t> m_value{0};
};

// The deep links the application was launched with, until the page takes
// them; a later start's links join them until then, as the page may not
// yet listen for them.
struct LaunchDeepLinks {
    util::Mutex mutex;
    std::vector<std::string> links GUARDED_BY(mutex);
    bool taken GUARDED_BY(mutex) = false;
};

// What the deep-link plugin knows: the application's schemes and the
// current links (those of the launch, then of the latest second start).
struct DeepLinkState {
    std::vector<std::string> schemes;
    util::Mutex mutex;
    std::vector<std::string> current GUARDED_BY(mutex);
};

} // namespace shell
