// A private temporary folder: made by mkdtemp(3) (mode 0700, a fresh name
// no one else could have taken), removed with everything in it when its
// owner goes, unless released.
//
// Thread-safety: a plain value; one thread at a time.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace util {

class TempFolder {
public:
    // Makes `parent`/`prefix` followed by six random letters and digits.
    // Fails with an Io error that carries the errno (os_error()).
    static Result<TempFolder> create(const std::filesystem::path& parent, std::string_view prefix);

    TempFolder() = default; // owns nothing
    ~TempFolder();
    TempFolder(TempFolder&& other) noexcept;
    TempFolder& operator=(TempFolder&& other) noexcept;
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // Empty when it owns nothing.
    const std::filesystem::path& path() const { return m_path; }
    explicit operator bool() const { return !m_path.empty(); }

    // Stops owning the folder, which stays; returns its path.
    std::filesystem::path release();

private:
    explicit TempFolder(std::filesystem::path path) : m_path(std::move(path)) { }
    void remove();

    std::filesystem::path m_path;
};

} // namespace util
