// A detachable reference to the shell for the program's own threads (the
// badge worker, the wake monitor): they reach the shell only through it,
// and once the run has ended it is detached and they reach nothing.
//
// Thread-safety: any thread. The shell is used under the link's mutex, so
// detach() waits for a call in progress.
#pragma once

#include <functional>
#include <mutex>
#include <string_view>

#include "shell/shell.h"
#include "util/mutex.h"

namespace desktop {

class ShellLink {
public:
    explicit ShellLink(shell::Shell& shell) : m_shell(&shell) { }

    // Hands `task` to the shell's main thread; false once detached.
    bool post(std::function<void(shell::Shell&)> task);
    // Sends `event` to every window; false once detached.
    bool emit_all(std::string_view event, const util::Json& payload);

    bool attached() const;
    void detach();

private:
    mutable util::Mutex m_mutex;
    shell::Shell* m_shell GUARDED_BY(m_mutex); // null once detached
};

} // namespace desktop
