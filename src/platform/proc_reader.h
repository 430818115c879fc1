// The one reader of /proc for the process layer (internal to src/platform):
// a process's children and the fields of its stat line that the layer uses.
//
// Async-signal-safe: raw system calls into fixed buffers, no allocation and
// no lock, as a keeper forked from a threaded program needs; the process
// owner uses the same reader.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <type_traits>

namespace platform::proc {

// A path built in place: "/proc/", numbers and names.
class ProcPath {
public:
    ProcPath& text(const char* part);
    ProcPath& number(long value);
    const char* c_str() const { return m_path; }

private:
    char m_path[96] = "";
    std::size_t m_length = 0;
};

using PidVisit = void (*)(pid_t pid, void* context);

// Calls `visit(pid, context)` for each child of each thread of `pid`, as
// listed now.
void for_each_child(pid_t pid, PidVisit visit, void* context);

// Calls `visit(pid, context)` for each process listed in `path`, a
// "children" file of one thread.
void for_each_listed(const char* path, PidVisit visit, void* context);

template<typename Visit>
void for_each_child(pid_t pid, Visit&& visit)
{
    for_each_child(pid, [](pid_t child, void* context) { (*static_cast<std::remove_reference_t<Visit>*>(context))(child); },
        &visit);
}

template<typename Visit>
void for_each_listed(const char* path, Visit&& visit)
{
    for_each_listed(path, [](pid_t child, void* context) { (*static_cast<std::remove_reference_t<Visit>*>(context))(child); },
        &visit);
}

struct Stat {
    char state = '?';
    pid_t parent = 0;
    pid_t session = 0;
};

// The state, parent and session of `pid`; none when it can't be read (it
// is gone).
std::optional<Stat> read_stat(pid_t pid);

} // namespace platform::proc
