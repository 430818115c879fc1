/*
 * Reads child lists and stat lines from /proc. for_each_child() goes through the threads in a
 * process's task folder and hands the children file of each to for_each_listed(), which parses the
 * numbers and calls the visitor. Paths are built with ProcPath. A process that vanishes midway
 * only shortens the walk or gives no stat.
 */
#include "platform/proc_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace platform::proc {

// Text that doesn't fit is cut off without a sign: of the 96 bytes at most 95 hold characters, and
// the last is left for the terminator.
ProcPath& ProcPath::text(const char* part)
{
    while (*part && m_length + 1 < sizeof m_path)
        m_path[m_length++] = *part++;
    m_path[m_length] = '\0';
    return *this;
}

ProcPath& ProcPath::number(long value)
{
    // A number goes in whole or not at all. On failure m_length stays as it was, and the
    // terminator is written again over what to_chars() may have left there.
    auto [end, ec] = std::to_chars(m_path + m_length, m_path + sizeof m_path - 1, value);
    if (ec == std::errc())
        m_length = static_cast<std::size_t>(end - m_path);
    m_path[m_length] = '\0';
    return *this;
}

void for_each_listed(const char* path, PidVisit visit, void* context)
{
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    // The list may be longer than one read: a number can straddle two.
    char buffer[1024];
    long value = 0;
    bool in_number = false;
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; ++i) {
            char c = buffer[i];
            if (c >= '0' && c <= '9') {
                value = value * 10 + (c - '0');
                in_number = true;
            } else if (in_number) {
                // A number is complete only at the next non-digit. If one read ends in "12" and
                // the next starts with "34 ", `value` carries over and 1234 is visited once.
                visit(static_cast<pid_t>(value), context);
                value = 0;
                in_number = false;
            }
        }
    }
    // The last number may be ended by the end of the file instead of a separator.
    if (in_number)
        visit(static_cast<pid_t>(value), context);
    ::close(fd);
}

void for_each_child(pid_t pid, PidVisit visit, void* context)
{
    int dir = ::open(ProcPath().text("/proc/").number(pid).text("/task").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return;
    alignas(dirent64) char entries[2048];
    for (;;) {
        ssize_t got = ::getdents64(dir, entries, sizeof entries);
        if (got <= 0)
            break;
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
            // Advanced before the name test, as the `continue` for "." and ".." would otherwise
            // loop on the same entry.
            at += entry->d_reclen;
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
                continue;
            ProcPath path;
            path.text("/proc/").number(pid).text("/task/").text(entry->d_name).text("/children");
            for_each_listed(path.c_str(), visit, context);
        }
    }
    ::close(dir);
}

std::optional<Stat> read_stat(pid_t pid)
{
    int fd = ::open(ProcPath().text("/proc/").number(pid).text("/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    char text[1024];
    ssize_t n;
    do {
        n = ::read(fd, text, sizeof text);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0)
        return std::nullopt;
    // The command name may hold spaces and parentheses: fields follow the last ')'.
    ssize_t close = n - 1;
    while (close >= 0 && text[close] != ')')
        --close;
    // In "7 (a) b) S 1 7 7" the last ')' is at index 7, the state two further on at 9 and the
    // parent at 11. A text too short to reach the parent is refused.
    if (close < 0 || close + 4 >= n)
        return std::nullopt;
    Stat stat;
    stat.state = text[close + 2];
    // The parent, the process group and the session, one space apart.
    const char* at = text + close + 4;
    const char* end = text + n;
    pid_t group = 0;
    // The group is parsed only to get past it to the session. `at` already stands on the parent,
    // so only the later two fields have a space to consume.
    for (pid_t* field : {&stat.parent, &group, &stat.session}) {
        if (field != &stat.parent && (at == end || *at++ != ' '))
            return std::nullopt;
        auto [next, ec] = std::from_chars(at, end, *field);
        if (ec != std::errc())
            return std::nullopt;
        at = next;
    }
    return stat;
}

} // namespace platform::proc
