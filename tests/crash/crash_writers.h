// The writers that the crash-consistency test kills part-way: each saves a
// whole state marked with a generation number, and loads it back the way
// the application would on its next start.
//
// A writer joins by one entry in crash_writers(): its save must leave
// either the old state or the new one whatever instant it dies at.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace crash {

struct LoadedState {
    // Nothing saved yet.
    bool empty = false;
    // The generation the whole state carries; none when the state is torn
    // (parts of two generations, cut short, unreadable).
    std::optional<std::uint64_t> generation;
    std::string problem;
};

struct CrashWriter {
    std::string_view name;
    // Saves generation `generation` under `folder`; false when the save
    // itself failed.
    std::function<bool(const std::filesystem::path& folder, std::uint64_t generation)> save;
    std::function<LoadedState(const std::filesystem::path& folder)> load;
};

std::span<const CrashWriter> crash_writers();
const CrashWriter* find_crash_writer(std::string_view name);

} // namespace crash
