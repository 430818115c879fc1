#include "desktop/shell_link.h"

namespace desktop {

bool ShellLink::post(std::function<void(shell::Shell&)> task)
{
    std::lock_guard lock(m_mutex);
    if (!m_shell)
        return false;
    shell::Shell* target = m_shell;
    target->post_to_main([target, task = std::move(task)] { task(*target); });
    return true;
}

bool ShellLink::emit_all(std::string_view event, const util::Json& payload)
{
    std::lock_guard lock(m_mutex);
    if (!m_shell)
        return false;
    m_shell->emit_all(event, payload);
    return true;
}

bool ShellLink::attached() const
{
    std::lock_guard lock(m_mutex);
    return m_shell != nullptr;
}

void ShellLink::detach()
{
    std::lock_guard lock(m_mutex);
    m_shell = nullptr;
}

} // namespace desktop
