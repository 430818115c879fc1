// The application logger: levels, the global filter, the line format and
// a Logger that writes each record to standard output, the page and one of
// two rotating files in the log folder. A process-wide logger is installed
// once at start-up and reached through the free functions below.
//
// Thread-safety: Logger is safe to use from any thread; one mutex guards
// its sinks. The page callback is invoked outside that mutex, on whichever
// thread logged, so it must be thread-safe itself; it must not log (a
// record logged from it would be sent to the page again, without end).
// Nothing here throws: a failing sink drops the record.
#pragma once

#include "util/mutex.h"
#include "util/result.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace util::log {

// The values are the numbers the page receives.
enum class Level {
    Trace = 1,
    Debug = 2,
    Info = 3,
    Warn = 4,
    Error = 5,
};

// The program's own target, and the prefix of its per-module targets.
inline constexpr std::string_view k_target = "halvets_desktop_lib";

inline constexpr std::string_view k_webview_log_name = "webview.log";
inline constexpr std::string_view k_desktop_log_name = "halvets-desktop.log";
inline constexpr std::uint64_t k_max_file_size = 2'000'000;
// Rotated files of one log that are kept; older ones are deleted.
inline constexpr std::size_t k_kept_rotated_files = 10;
// Records logged before the first logger is installed that its files get.
inline constexpr std::size_t k_kept_early_records = 256;

// 5 for error down to 1 for trace.
int page_number(Level level);

// "ERROR", "WARN", "INFO", "DEBUG" or "TRACE".
std::string_view level_name(Level level);

namespace detail {
template<std::size_t N>
struct ModuleName {
    constexpr ModuleName(const char (&name)[N]) { std::copy_n(name, N, text); }
    char text[N];
};

template<ModuleName Module>
struct ModuleTarget {
    static constexpr std::size_t size = k_target.size() + 2 + sizeof(Module.text) - 1;
    static constexpr std::array<char, size> text = [] {
        std::array<char, size> joined {};
        auto out = std::copy(k_target.begin(), k_target.end(), joined.begin());
        *out++ = ':';
        *out++ = ':';
        std::copy_n(Module.text, sizeof(Module.text) - 1, out);
        return joined;
    }();
};
} // namespace detail

// A module's target, "halvets_desktop_lib::<module>", made at compile time.
// A file that logs names its target once:
//   constexpr std::string_view k_log_target = util::log::target<"kv_store">;
// (or = util::log::k_target for the program's own).
template<detail::ModuleName Module>
inline constexpr std::string_view target {detail::ModuleTarget<Module>::text.data(), detail::ModuleTarget<Module>::size};

// True when a record of `level` and `target` is written at all: error,
// warn and info always; any level when the target begins "webview".
bool passes_filter(Level level, std::string_view target);

// True for the targets whose records go to "webview.log".
bool is_webview_target(std::string_view target);

// "[YYYY-MM-DD][HH:MM:SS][LEVEL][target] message" in local time (universal
// time when the local time cannot be found). No trailing newline.
std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message);

using Clock = std::function<std::chrono::system_clock::time_point()>;

// Receives the formatted line and page_number(level).
using PageSink = std::function<void(std::string_view message, int level)>;

struct LoggerOptions {
    std::filesystem::path folder;       // the log folder; created on first write
    std::ostream* out = nullptr;        // standard output when null
    Clock clock;                        // the system clock when empty
    std::uint64_t max_file_size = k_max_file_size;
};

class RotatingFile;

class Logger {
public:
    explicit Logger(LoggerOptions options);
    ~Logger();

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Writes one record to every target it belongs to, if it passes the
    // filter. Failures drop the record for that target only.
    void log(Level level, std::string_view target, std::string_view message) noexcept;

    // Writes a record made at `time`, before this logger was installed, to
    // its file alone: standard error had it then, and the page had none.
    void write_earlier(std::chrono::system_clock::time_point time, Level level, std::string_view target,
        std::string_view message) noexcept;

    // Until set, the page target receives nothing. An empty sink unsets it.
    void set_page_sink(PageSink sink);

    const std::filesystem::path& folder() const { return m_folder; }

private:
    const std::filesystem::path m_folder;
    std::ostream* const m_out;
    const Clock m_clock;

    util::Mutex m_mutex;
    std::shared_ptr<const PageSink> m_page_sink GUARDED_BY(m_mutex);
    std::unique_ptr<RotatingFile> m_webview_file GUARDED_BY(m_mutex);
    std::unique_ptr<RotatingFile> m_desktop_file GUARDED_BY(m_mutex);
};

// Makes `logger` the process-wide logger; null removes it. Before one is
// installed, records that pass the filter go to standard error; the first
// logger installed also writes the first k_kept_early_records of them to
// its files.
void install(std::shared_ptr<Logger> logger);

// The installed logger, or null.
std::shared_ptr<Logger> installed();

void log(Level level, std::string_view target, std::string_view message) noexcept;
void error(std::string_view target, std::string_view message) noexcept;
void warn(std::string_view target, std::string_view message) noexcept;
void info(std::string_view target, std::string_view message) noexcept;
void debug(std::string_view target, std::string_view message) noexcept;
void trace(std::string_view target, std::string_view message) noexcept;

// Makes sure "webview.log" exists in `log_dir` (creating the folder) without
// changing it, and returns its path. A failure is logged as an error and
// returned as its message.
util::Result<std::filesystem::path> resolve_app_log_file(const std::filesystem::path& log_dir);

} // namespace util::log
