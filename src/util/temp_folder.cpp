/*
 * Makes a directory with mkdtemp and ties its life to a move-only object. A non-empty m_path is
 * the sole mark of ownership, so moving, releasing and removing all end by emptying it.
 */
#include "util/temp_folder.h"

#include <stdlib.h>

#include <cerrno>
#include <string>
#include <utility>

namespace util {

Result<TempFolder> TempFolder::create(const std::filesystem::path& parent, std::string_view prefix)
{
    // mkdtemp overwrites the six X's in place, so pattern must be writable and holds the real path
    // afterwards.
    std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).native();
    if (!::mkdtemp(pattern.data())) {
        // Saved first, since building the message may change errno.
        int err = errno;
        return fail(Error::from_errno("Failed to create a private folder in " + parent.string(), err));
    }
    return TempFolder(std::move(pattern));
}

TempFolder::~TempFolder() { remove(); }

TempFolder::TempFolder(TempFolder&& other) noexcept : m_path(other.release()) { }

TempFolder& TempFolder::operator=(TempFolder&& other) noexcept
{
    // Without this check, self-assignment would delete the folder it should keep.
    if (this != &other) {
        remove();
        m_path = other.release();
    }
    return *this;
}

std::filesystem::path TempFolder::release()
{
    std::filesystem::path path = std::move(m_path);
    // A moved-from path has an unspecified value, and a non-empty one would still count as owned.
    m_path.clear();
    return path;
}

void TempFolder::remove()
{
    if (m_path.empty())
        return;
    // Filesystem errors go to ec instead of being thrown, as the destructor and the noexcept
    // assignment call this.
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
    m_path.clear();
}

} // namespace util
