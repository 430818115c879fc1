/*
 * Lets other threads reach the shell through one pointer, which detach() clears and the other
 * methods test under the same mutex.
 */
#include "desktop/shell_link.h"
#include "util/mutex.h"

namespace desktop {

bool ShellLink::post(std::function<void(shell::Shell&)> task)
{
    util::MutexLock lock(m_mutex);
    if (!m_shell)
        return false;
    shell::Shell* target = m_shell;
    // The lambda keeps the pointer itself and does not ask the link again, so a later detach()
    // does not withdraw the task.
    target->post_to_main([target, task = std::move(task)] { task(*target); });
    return true;
}

bool ShellLink::emit_all(std::string_view event, const util::Json& payload)
{
    util::MutexLock lock(m_mutex);
    if (!m_shell)
        return false;
    m_shell->emit_all(event, payload);
    return true;
}

bool ShellLink::attached() const
{
    util::MutexLock lock(m_mutex);
    return m_shell != nullptr;
}

void ShellLink::detach()
{
    util::MutexLock lock(m_mutex);
    m_shell = nullptr;
}

} // namespace desktop
