// Helpers of the repository tests: a temporary folder removed afterwards,
// and small file-system makers.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>

namespace repository::testing {

// Owns a uniquely named folder for the lifetime of the object; copying is disabled because two
// owners would both remove it.
class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "repository_test.XXXXXX").string();
        // mkdtemp writes the chosen name over the X characters in place, so it needs the string's
        // own mutable buffer.
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        // Resolving links in the temporary path lets tests compare it with paths that were
        // themselves resolved.
        m_path = std::filesystem::canonical(pattern);
    }
    ~TempDir()
    {
        // Read-only folders left by a test would stop the removal.
        std::error_code error;
        // Permissions are widened before the iterator steps into a folder, so its contents can
        // then be listed. Links are skipped because permissions would change their target,
        // possibly outside this tree. The error_code overloads keep these calls from reporting
        // failures by exception inside the destructor.
        for (auto it = std::filesystem::recursive_directory_iterator(m_path, error);
             it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
            if (it->is_directory(error) && !it->is_symlink(error))
                std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                    std::filesystem::perm_options::add, error);
        }
        std::filesystem::remove_all(m_path, error);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Creates missing parent folders and replaces existing content.
inline void write_file(const std::filesystem::path& path, const std::string& text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// A file that cannot be opened reads as an empty string.
inline std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every path below `root`, relative, links not followed.
inline std::set<std::string> tree(const std::filesystem::path& root)
{
    std::set<std::string> paths;
    for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator();
         ++it)
        paths.insert(std::filesystem::relative(it->path(), root).string());
    return paths;
}

} // namespace repository::testing
