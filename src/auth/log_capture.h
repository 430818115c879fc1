// Test support: installs a process-wide logger for the life of the object
// and keeps each record as "LEVEL target: message".
//
// Thread-safety: records may arrive from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "util/log.h"
#include "util/temp_folder.h"

namespace auth::testing {

class LogCapture {
public:
    LogCapture()
    {
        if (auto folder = util::TempFolder::create(std::filesystem::temp_directory_path(), "auth_log."))
            m_folder = std::move(*folder);
        util::log::LoggerOptions options;
        options.folder = m_folder.path();
        options.out = &m_out;
        auto logger = std::make_shared<util::log::Logger>(options);
        logger->set_page_sink([this](std::string_view line, int level) { record(line, level); });
        util::log::install(logger);
    }

    // The folder goes after the logger is uninstalled. A process that ends
    // without destructors (exit in a forked child) leaves it behind.
    ~LogCapture() { util::log::install(nullptr); }

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_lines.clear();
    }

private:
    void record(std::string_view line, int level)
    {
        static constexpr const char* names[] = {"", "TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
        // "[date][time][LEVEL][target] message"
        std::size_t at = 0;
        for (int i = 0; i < 3 && at != std::string_view::npos; ++i)
            at = line.find(']', at + 1);
        std::string rest = at == std::string_view::npos ? std::string(line) : std::string(line.substr(at + 1));
        auto close = rest.find("] ");
        std::string entry = names[level];
        if (!rest.empty() && rest[0] == '[' && close != std::string::npos)
            entry += " " + rest.substr(1, close - 1) + ": " + rest.substr(close + 2);
        else
            entry += " " + rest;
        std::lock_guard lock(m_mutex);
        m_lines.push_back(std::move(entry));
    }

    util::TempFolder m_folder;
    std::ostringstream m_out; // only written under the logger's own lock
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines; // guarded by m_mutex
};

} // namespace auth::testing
