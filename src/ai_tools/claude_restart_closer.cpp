// halvets-close-app NAME WAIT_MS: asks every windowed process of this user
// whose program is NAME to close, the polite way a window manager does
// (WM_DELETE_WINDOW to each of its top-level windows), then waits up to
// WAIT_MS for each such process in turn. Exit 0 when all have ended (or
// there were none, or there is no display), 1 as soon as one is still
// running after its wait, 2 on bad arguments. Nothing is ever killed.
//
// A process is found through the _NET_WM_PID of its viewable top-level
// windows: the window manager's client list when there is one, else the
// children of each root window. Each process is held by a pidfd from the
// moment it is found, so a reused process id is never waited for.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Candidate {
    int pidfd = -1;
    std::vector<Window> windows;
};

// 32-bit format property values (Xlib hands them out as longs).
std::vector<unsigned long> cardinals(Display* display, Window window, Atom property, Atom type)
{
    Atom actual_type = None;
    int actual_format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> values;
    if (XGetWindowProperty(display, window, property, 0, 4096, False, type, &actual_type, &actual_format, &count,
            &remaining, &data) == Success
        && data && actual_type == type && actual_format == 32) {
        auto* longs = reinterpret_cast<unsigned long*>(data);
        values.assign(longs, longs + count);
    }
    if (data)
        XFree(data);
    return values;
}

std::vector<Window> top_level_windows(Display* display)
{
    std::vector<Window> windows;
    Atom client_list = XInternAtom(display, "_NET_CLIENT_LIST", False);
    for (int screen = 0; screen < ScreenCount(display); ++screen) {
        Window root = RootWindow(display, screen);
        auto managed = cardinals(display, root, client_list, XA_WINDOW);
        if (!managed.empty()) {
            windows.insert(windows.end(), managed.begin(), managed.end());
            continue;
        }
        Window root_return = None;
        Window parent = None;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(display, root, &root_return, &parent, &children, &count) && children) {
            windows.insert(windows.end(), children, children + count);
            XFree(children);
        }
    }
    return windows;
}

bool viewable(Display* display, Window window)
{
    XWindowAttributes attributes;
    return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}

// The process's program name and owner, read through its pidfd's pid.
bool is_ours_named(pid_t pid, std::string_view name)
{
    std::string proc = "/proc/" + std::to_string(pid);
    struct stat st;
    if (::stat(proc.c_str(), &st) != 0 || st.st_uid != ::getuid())
        return false;
    std::ifstream comm(proc + "/comm");
    std::string program;
    std::getline(comm, program);
    return program == name;
}

bool waits_out(int pidfd, int wait_ms)
{
    pollfd p{pidfd, POLLIN, 0};
    for (;;) {
        int ready = ::poll(&p, 1, wait_ms);
        if (ready > 0)
            return true;
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    std::string_view name = argv[1];
    std::string_view wait_text = argv[2];
    int wait_ms = 0;
    auto [end, error] = std::from_chars(wait_text.data(), wait_text.data() + wait_text.size(), wait_ms);
    if (name.empty() || error != std::errc() || end != wait_text.data() + wait_text.size() || wait_ms < 0)
        return 2;

    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return 0;
    // A window may vanish while we look at it.
    XSetErrorHandler(ignore_x_errors);

    Atom wm_pid = XInternAtom(display, "_NET_WM_PID", False);
    Atom wm_protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    Atom wm_delete = XInternAtom(display, "WM_DELETE_WINDOW", False);

    std::map<pid_t, Candidate> processes;
    for (Window window : top_level_windows(display)) {
        auto pids = cardinals(display, window, wm_pid, XA_CARDINAL);
        if (pids.size() != 1 || pids[0] == 0 || !viewable(display, window))
            continue;
        pid_t pid = static_cast<pid_t>(pids[0]);
        auto found = processes.find(pid);
        if (found == processes.end()) {
            int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
            if (pidfd < 0)
                continue;
            if (!is_ours_named(pid, name)) {
                ::close(pidfd);
                continue;
            }
            found = processes.emplace(pid, Candidate{pidfd, {}}).first;
        }
        found->second.windows.push_back(window);
    }

    for (auto& [pid, process] : processes) {
        for (Window window : process.windows) {
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = window;
            event.xclient.message_type = wm_protocols;
            event.xclient.format = 32;
            event.xclient.data.l[0] = static_cast<long>(wm_delete);
            event.xclient.data.l[1] = CurrentTime;
            XSendEvent(display, window, False, NoEventMask, &event);
        }
    }
    XSync(display, False);

    int status = 0;
    for (auto& [pid, process] : processes) {
        if (!waits_out(process.pidfd, wait_ms)) {
            status = 1;
            break;
        }
    }
    for (auto& [pid, process] : processes)
        ::close(process.pidfd);
    XCloseDisplay(display);
    return status;
}
