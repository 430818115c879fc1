// Helpers of the desktop tests: a temporary folder, a window's settings,
// desktop services over a shell, and a logger whose lines the test can read.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "desktop/desktop.h"
#include "shell/headless/headless_shell.h"
#include "util/log.h"

namespace desktop::testing {

inline std::filesystem::path make_temp_dir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "desktop_test.XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

inline config::WindowConfig window(const std::string& label)
{
    config::WindowConfig w;
    w.label = label;
    return w;
}

// The desktop services over `shell` and the data folder `data`, as the
// application builds them, with a badge that shows nothing and `notifier`.
inline DesktopServices services(shell::Shell& shell, const std::filesystem::path& data,
    std::shared_ptr<shell::AppExitingFlag> exiting, std::shared_ptr<platform::Notifier> notifier = nullptr)
{
    DesktopServices s;
    s.exiting = std::move(exiting);
    s.link = std::make_shared<ShellLink>(shell);
    s.close_requested = std::make_shared<CloseRequestedWindows>();
    s.badge = std::make_shared<AppBadge>(s.link, nullptr);
    s.sessions = std::make_shared<WindowSessions>(std::make_shared<util::KvStores>(data));
    s.notifier = std::move(notifier);
    return s;
}

// Installs a logger for the test's lifetime; lines() is what it wrote.
class LogCapture {
public:
    explicit LogCapture(const std::filesystem::path& folder)
    {
        util::log::LoggerOptions options;
        options.folder = folder;
        options.out = &m_out;
        util::log::install(std::make_shared<util::log::Logger>(options));
    }
    ~LogCapture() { util::log::install(nullptr); }

    std::string lines() const { return m_out.str(); }
    bool contains(const std::string& text) const { return lines().find(text) != std::string::npos; }

private:
    std::ostringstream m_out;
};

} // namespace desktop::testing
