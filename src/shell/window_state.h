// Remembered window placement (".window-state.json"): size, position,
// maximized, visible and full-screen state per window label. Never the
// sync host's.
//
// Thread-safety: main thread only.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "config/window_labels.h"
#include "shell/window_fit.h"
#include "util/result.h"

namespace shell {

// A file's size or position that is absent or unusable reads as none: the
// window keeps the size it was made with, and is centred.
struct WindowPlacement {
    int width = 0; // 0: none
    int height = 0;
    std::optional<Point> position;
    bool maximized = false;
    bool visible = true;
    bool fullscreen = false;

    bool operator==(const WindowPlacement&) const = default;
};

inline constexpr const char* k_window_state_file = ".window-state.json";

class WindowStateStore {
public:
    explicit WindowStateStore(std::filesystem::path file) : m_file(std::move(file)) { }

    // Reads the file; a missing or unreadable file is an empty store.
    void load();
    util::Result<void> save() const;

    std::optional<WindowPlacement> get(const std::string& label) const;
    // Ignored for the windows that are never remembered.
    void set(const std::string& label, const WindowPlacement& placement);

    static bool is_remembered(const std::string& label) { return label != config::k_sync_host_label; }

private:
    std::filesystem::path m_file;
    std::map<std::string, WindowPlacement> m_windows;
};

} // namespace shell
