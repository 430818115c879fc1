/*
 * Turns log calls into formatted lines and hands each to an output stream, an optional page
 * callback and one of two files that rotate by size. The free log() filters a record, copies the
 * installed logger's pointer under g_installed_mutex and calls it once that lock is released. With
 * no logger it writes to standard error and, until a first one is installed, keeps a bounded
 * number of records for install() to replay into the files. The file objects have no lock of their
 * own and rely on Logger holding m_mutex.
 */
#include "util/log.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/ascii.h"
#include "util/mutex.h"
#include "util/unique_fd.h"

namespace util::log {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_webview_prefix = "webview";
constexpr std::string_view k_log_extension = ".log";
// "YYYY-MM-DD_HH-MM-SS"
constexpr std::size_t k_stamp_length = 19;

std::tm broken_down(std::chrono::system_clock::time_point time)
{
    std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm tm {};
    if (!localtime_r(&seconds, &tm))
        gmtime_r(&seconds, &tm);
    return tm;
}

// "YYYY-MM-DD_HH-MM-SS", the stamp of a rotated file's name.
std::string rotation_stamp(std::chrono::system_clock::time_point time)
{
    std::tm tm = broken_down(time);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d_%02d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

using ascii::is_digit;

// Checks the shape alone, not the ranges: "2024-99-99_99-99-99" passes.
bool is_rotation_stamp(std::string_view s)
{
    if (s.size() != k_stamp_length)
        return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char expected = (i == 4 || i == 7 || i == 13 || i == 16) ? '-' : i == 10 ? '_' : '0';
        if (expected == '0' ? !is_digit(s[i]) : s[i] != expected)
            return false;
    }
    return true;
}

// Orders the rotated files of one log: by stamp, then by the counter that
// keeps two rotations in the same second apart.
struct RotatedName {
    // Zero-padded fields of fixed width, largest unit first, so comparing the text compares the
    // times.
    std::string stamp;
    unsigned long counter = 0;
    fs::path path;
};

// Recognises "<base>_<stamp>.log" and "<base>_<stamp>_<n>.log".
bool parse_rotated_name(const std::string& name, std::string_view base, RotatedName& out)
{
    std::string_view rest = name;
    // The length test comes first so that rest[base.size()] stays in range. For base "webview" the
    // live "webview.log" stops here, having '.' where '_' is needed, so prune() does not count it.
    if (rest.size() <= base.size() + 1 || rest.substr(0, base.size()) != base || rest[base.size()] != '_')
        return false;
    rest.remove_prefix(base.size() + 1);
    if (rest.size() < k_log_extension.size()
        || rest.substr(rest.size() - k_log_extension.size()) != k_log_extension)
        return false;
    rest.remove_suffix(k_log_extension.size());
    if (rest.size() < k_stamp_length || !is_rotation_stamp(rest.substr(0, k_stamp_length)))
        return false;
    out.stamp = std::string(rest.substr(0, k_stamp_length));
    rest.remove_prefix(k_stamp_length);
    out.counter = 0;
    if (rest.empty())
        return true;
    // An underscore and one to nine digits: at most 999999999, which fits even a 32-bit unsigned
    // long. `out` may be partly filled when this returns false.
    if (rest.size() < 2 || rest.size() > 10 || rest[0] != '_')
        return false;
    for (char c : rest.substr(1)) {
        if (!is_digit(c))
            return false;
        out.counter = out.counter * 10 + static_cast<unsigned long>(c - '0');
    }
    return true;
}

// mkdir -p, each created folder private to the user.
bool create_folder(const fs::path& folder)
{
    std::error_code ec;
    if (fs::is_directory(folder, ec))
        return true;
    fs::path partial;
    for (const fs::path& part : folder) {
        partial /= part;
        if (partial == partial.root_path())
            continue;
        // EEXIST is the normal answer for parents that exist. A plain file of that name gives it
        // too, which is why the result is checked again at the end.
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return fs::is_directory(folder, ec);
}

// write() may take only part of the bytes, so the loop goes on with the rest. If 50 of 80 bytes go
// out and the next call fails, `written` has grown by 50 and still matches the file.
bool write_all(int fd, std::string_view bytes, std::uint64_t& written)
{
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        written += static_cast<std::uint64_t>(n);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace

// One log file with size-based rotation. Opened lazily, so a logger that
// never writes a record of its kind creates no file.
// REQUIRES: the owning Logger's m_mutex held for every call.
class RotatingFile {
public:
    // `file_name` must end in ".log", as its last four characters are cut to get the base:
    // "webview.log" gives "webview". m_path is built from m_folder, so m_folder must stay declared
    // before it.
    RotatingFile(fs::path folder, std::string_view file_name, std::uint64_t max_size)
        : m_folder(std::move(folder))
        , m_path(m_folder / file_name)
        , m_base(file_name.substr(0, file_name.size() - k_log_extension.size()))
        , m_max_size(max_size)
    {
    }

    ~RotatingFile() { close(); }

    RotatingFile(const RotatingFile&) = delete;
    RotatingFile& operator=(const RotatingFile&) = delete;

    // `line` ends with its newline. Dropped when the file cannot be opened.
    void write(std::string_view line, std::chrono::system_clock::time_point now)
    {
        // A failed open leaves m_fd empty, so each later record tries again.
        if (!m_fd && !open())
            return;
        // An empty file takes even an oversized line, or it would rotate forever.
        if (m_size > 0 && m_size + line.size() >= m_max_size) {
            // With a limit of 240 and 160 bytes in the file, an 80-byte line gets here, since 160
            // + 80 reaches the limit.
            rotate(now);
            if (!m_fd)
                return;
        }
        write_all(m_fd.get(), line, m_size);
    }

private:
    bool open()
    {
        if (!create_folder(m_folder))
            return false;
        // O_APPEND adds to what earlier runs left, and O_CLOEXEC keeps the descriptor out of
        // programs this process starts. The mode applies only when the file is created.
        int fd = ::open(m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        struct stat st {};
        m_size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
        m_fd.reset(fd);
        prune();
        return true;
    }

    void close()
    {
        m_fd.reset();
        m_size = 0;
    }

    // Moves the full file aside and starts a new one under the same path. An open descriptor
    // follows its file through a rename, so the file is closed first and opened again last.
    void rotate(std::chrono::system_clock::time_point now)
    {
        close();
        std::string stem = m_base + "_" + rotation_stamp(now);
        std::error_code ec;
        fs::path target = m_folder / (stem + std::string(k_log_extension));
        // rename() would silently replace a file of the same name, so a free one is sought: three
        // rotations in one second end in the stamp alone, then "_1", then "_2".
        for (unsigned n = 1; fs::exists(target, ec) && n < 100000; ++n)
            target = m_folder / (stem + "_" + std::to_string(n) + std::string(k_log_extension));
        // When the move fails the old file simply keeps growing.
        fs::rename(m_path, target, ec);
        // Takes the size afresh: after a failed rename that is the old file's size, so the next
        // write tries to rotate again. It also prunes, now counting the file just moved.
        open();
    }

    // Keeps the k_kept_rotated_files newest rotated files of this log.
    void prune()
    {
        std::vector<RotatedName> rotated;
        std::error_code ec;
        fs::directory_iterator it(m_folder, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            RotatedName name;
            if (parse_rotated_name(it->path().filename().string(), m_base, name)) {
                name.path = it->path();
                rotated.push_back(std::move(name));
            }
        }
        // This return also keeps the unsigned subtraction in the loop below from wrapping.
        if (rotated.size() <= k_kept_rotated_files)
            return;
        std::sort(rotated.begin(), rotated.end(), [](const RotatedName& a, const RotatedName& b) {
            // Counters are compared as numbers; as text, "10" would come before "2".
            return a.stamp != b.stamp ? a.stamp < b.stamp : a.counter < b.counter;
        });
        // The oldest come first, so with 11 files and 10 kept only index 0 goes. A file that
        // cannot be removed is met again at the next open.
        for (std::size_t i = 0; i < rotated.size() - k_kept_rotated_files; ++i)
            fs::remove(rotated[i].path, ec);
    }

    const fs::path m_folder;
    const fs::path m_path;
    const std::string m_base;
    const std::uint64_t m_max_size;
    UniqueFd m_fd;
    std::uint64_t m_size = 0;
};

int page_number(Level level) { return static_cast<int>(level); }

std::string_view level_name(Level level)
{
    switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    }
    // Reached only by a number cast to Level that matches no enumerator.
    return "TRACE";
}

bool is_webview_target(std::string_view target) { return target.starts_with(k_webview_prefix); }

bool passes_filter(Level level, std::string_view target)
{
    return level == Level::Error || level == Level::Warn || level == Level::Info || is_webview_target(target);
}

std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message)
{
    std::tm tm = broken_down(time);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d][%02d:%02d:%02d][", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string line(stamp);
    line += level_name(level);
    line += "][";
    line += target;
    line += "] ";
    line += message;
    return line;
}

// `out` is borrowed and must outlive the logger. The files are given m_folder, which is
// initialised before them, because options.folder has been moved from by then.
Logger::Logger(LoggerOptions options)
    : m_folder(std::move(options.folder))
    , m_out(options.out ? options.out : &std::cout)
    , m_clock(options.clock ? std::move(options.clock) : Clock([] { return std::chrono::system_clock::now(); }))
    , m_webview_file(std::make_unique<RotatingFile>(m_folder, k_webview_log_name, options.max_file_size))
    , m_desktop_file(std::make_unique<RotatingFile>(m_folder, k_desktop_log_name, options.max_file_size))
{
}

// Defined here, where RotatingFile is complete, as unique_ptr needs the full type to delete it.
Logger::~Logger() = default;

void Logger::log(Level level, std::string_view target, std::string_view message) noexcept
{
    if (!passes_filter(level, target))
        return;
    try {
        auto now = m_clock();
        std::string line = format_line(now, level, target, message);
        std::shared_ptr<const PageSink> page;
        {
            util::MutexLock lock(m_mutex);
            try {
                *m_out << line << '\n';
                m_out->flush();
            } catch (...) {
            }
            // The copied pointer keeps the callback alive while it runs without the lock, even if
            // set_page_sink() replaces it meanwhile. The old callback may thus still get a record
            // after that call has returned.
            page = m_page_sink;
        }
        if (page) {
            try {
                (*page)(line, page_number(level));
            } catch (...) {
            }
        }
        // Added only now: the stream got its own newline and the page gets none.
        line += '\n';
        // The lock was released for the page, so two threads' records may stand in a different
        // order here than in the stream.
        util::MutexLock lock(m_mutex);
        RotatingFile& file = is_webview_target(target) ? *m_webview_file : *m_desktop_file;
        file.write(line, now);
    } catch (...) {
        // A record that cannot even be formatted is lost, never thrown.
    }
}

// Applies no filter, since the free log() did so before it kept the record. The line shows `time`,
// while a rotation is stamped with the logger's clock.
void Logger::write_earlier(
    std::chrono::system_clock::time_point time, Level level, std::string_view target, std::string_view message) noexcept
{
    try {
        std::string line = format_line(time, level, target, message);
        line += '\n';
        util::MutexLock lock(m_mutex);
        RotatingFile& file = is_webview_target(target) ? *m_webview_file : *m_desktop_file;
        file.write(line, m_clock());
    } catch (...) {
    }
}

void Logger::set_page_sink(PageSink sink)
{
    // An empty function becomes a null pointer, so log() has one test to make.
    auto shared = sink ? std::make_shared<const PageSink>(std::move(sink)) : nullptr;
    util::MutexLock lock(m_mutex);
    m_page_sink = std::move(shared);
}

namespace {

// Owns its strings, as the caller's views may end with the log() call.
struct EarlyRecord {
    std::chrono::system_clock::time_point time;
    Level level;
    std::string target;
    std::string message;
};

util::Mutex g_installed_mutex;
std::shared_ptr<Logger> g_installed GUARDED_BY(g_installed_mutex);
// Records from before the first logger, for its files: a start that fails
// early is then explained where the user looks. Bounded, and the first
// kept, as they say why the start went wrong.
bool g_ever_installed GUARDED_BY(g_installed_mutex) = false;
std::vector<EarlyRecord> g_early GUARDED_BY(g_installed_mutex);

} // namespace

void install(std::shared_ptr<Logger> logger)
{
    std::vector<EarlyRecord> early;
    {
        util::MutexLock lock(g_installed_mutex);
        // A null passed in before the first logger leaves the flag and the kept records alone.
        if (logger && !g_ever_installed) {
            g_ever_installed = true;
            early.swap(g_early);
        }
        g_installed = logger;
    }
    // Done after unlocking, so these file writes do not hold up other threads that log; their new
    // records may land ahead of these. `early` has entries only when `logger` is not null.
    for (const auto& record : early)
        logger->write_earlier(record.time, record.level, record.target, record.message);
}

std::shared_ptr<Logger> installed()
{
    util::MutexLock lock(g_installed_mutex);
    return g_installed;
}

void log(Level level, std::string_view target, std::string_view message) noexcept
{
    if (!passes_filter(level, target))
        return;
    try {
        auto now = std::chrono::system_clock::now();
        std::shared_ptr<Logger> logger;
        {
            util::MutexLock lock(g_installed_mutex);
            logger = g_installed;
            // Tested under the same lock as the pointer, so a record is either kept before
            // install() takes the list, while there is room, or finds the new logger.
            if (!logger && !g_ever_installed && g_early.size() < k_kept_early_records)
                g_early.push_back({now, level, std::string(target), std::string(message)});
        }
        if (logger) {
            logger->log(level, target, message);
            return;
        }
        // Before start-up installs a logger; kept so early failures are seen.
        std::string line = format_line(now, level, target, message);
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    } catch (...) {
    }
}

void error(std::string_view target, std::string_view message) noexcept { log(Level::Error, target, message); }
void warn(std::string_view target, std::string_view message) noexcept { log(Level::Warn, target, message); }
void info(std::string_view target, std::string_view message) noexcept { log(Level::Info, target, message); }
void debug(std::string_view target, std::string_view message) noexcept { log(Level::Debug, target, message); }
void trace(std::string_view target, std::string_view message) noexcept { log(Level::Trace, target, message); }

util::Result<std::filesystem::path> resolve_app_log_file(const std::filesystem::path& log_dir)
{
    // error() must read the message before it is moved into the result.
    auto fail_logged = [](std::string message) {
        error(k_target, message);
        return util::fail(util::Error::io(std::move(message)));
    };

    std::error_code ec;
    std::filesystem::create_directories(log_dir, ec);
    if (ec)
        return fail_logged("Failed to create app log directory at " + log_dir.string() + ": " + util::errno_text(ec.value()));

    auto file = log_dir / "webview.log";
    // Without O_TRUNC an existing file keeps its contents; opening it also proves that it can be
    // written.
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!fd)
        return fail_logged("Failed to create app log file at " + file.string() + ": " + errno_text(errno));
    return file;
}

} // namespace util::log
