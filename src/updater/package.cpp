/*
 * Reads a tar archive entry by entry and recreates its files and folders below a target folder.
 * unpack_package drives the loop: it counts the entry, turns its name into checked parts, rejects
 * links and special files, makes the parent folders, and then makes a folder or hands the entry to
 * write_file. The byte total lives in unpack_package and is passed on by reference, so the size
 * limit covers the whole package and not each file. The first error ends the loop and leaves in
 * place what was already written.
 */
#include "updater/package.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "util/handle.h"
#include "util/unique_fd.h"

namespace updater {

namespace {

namespace fs = std::filesystem;

void free_archive(archive* reader) { archive_read_free(reader); }

util::Error refused(const std::string& why) { return util::Error::invalid("The update package was refused: " + why); }

// The entry's name as parts below the folder; empty when it may not be
// written there.
std::vector<std::string> safe_parts(const std::string& name)
{
    if (name.empty() || name[0] == '/')
        return {};
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The bound includes name.size(), so a trailing slash ends cleanly: "resources/" gives
    // "resources", then an empty part at position 10 that is skipped, and start becomes 11.
    while (start <= name.size()) {
        auto end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        std::string part = name.substr(start, end - start);
        // Refused even where it would stay inside, as in "a/../b", so the parts can be joined
        // without resolving anything.
        if (part == "..")
            return {};
        if (!part.empty() && part != ".")
            parts.push_back(std::move(part));
        start = end + 1;
    }
    return parts;
}

// Copies the data of the entry whose header was read last, so it has to run before the next header
// is read. A failure leaves the partial file behind.
util::Result<void> write_file(archive* reader, archive_entry* entry, const fs::path& path, mode_t mode,
    std::uint64_t& total, const UnpackLimits& limits)
{
    // O_EXCL makes a second file entry of the same name fail instead of overwriting the first. The
    // umask may still clear bits of the mode.
    util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd)
        return util::fail(util::Error::from_errno("Failed to write " + path.string(), errno));
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    la_int64_t written = 0;
    std::uint64_t data = 0;
    while (true) {
        int rc = archive_read_data_block(reader, &block, &size, &offset);
        if (rc == ARCHIVE_EOF)
            break;
        if (rc != ARCHIVE_OK)
            return util::fail(refused(archive_error_string(reader) ? archive_error_string(reader) : "unreadable data"));
        // Counted before the write, so a block that crosses the limit is not written.
        total += size;
        data += size;
        if (total > limits.max_total_bytes)
            return util::fail(refused("it is larger than allowed"));
        // Sparse entries leave holes as zeros.
        if (offset != written && ::lseek(fd.get(), offset, SEEK_SET) < 0)
            return util::fail(util::Error::from_errno("Failed to write " + path.string(), errno));
        const char* at = static_cast<const char*>(block);
        std::size_t left = size;
        while (left > 0) {
            ssize_t n = ::write(fd.get(), at, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return util::fail(util::Error::from_errno("Failed to write " + path.string(), errno));
            at += n;
            left -= static_cast<std::size_t>(n);
        }
        written = offset + static_cast<la_int64_t>(size);
    }
    // A sparse entry may end in a hole: its length is the entry's size, not
    // the end of its last block. Holes count towards the limit as the
    // zeros they read as.
    la_int64_t length = std::max(written, archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0);
    // With 4096 bytes of data and a length of 1,052,672, total grows by the other 1,048,576. Holes
    // between blocks count too, since data holds only the bytes that were read.
    if (static_cast<std::uint64_t>(length) > data)
        total += static_cast<std::uint64_t>(length) - data;
    if (total > limits.max_total_bytes)
        return util::fail(refused("it is larger than allowed"));
    // The close is checked: it may report a failed write.
    if (::ftruncate(fd.get(), length) != 0 || ::fsync(fd.get()) != 0 || ::close(fd.release()) != 0)
        return util::fail(util::Error::from_errno("Failed to write " + path.string(), errno));
    return {};
}

// libarchive turns the UTF-8 names of a pax archive into the locale's
// characters, and refuses a name it can't: while a package is read, this
// thread's locale is UTF-8, whatever the process's is.
class Utf8Names {
public:
    Utf8Names()
        : m_utf8(::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr))
        , m_previous(m_utf8 ? ::uselocale(m_utf8) : nullptr)
    {
    }
    ~Utf8Names()
    {
        // Without a UTF-8 locale the constructor switched nothing, so there is nothing to restore.
        if (!m_utf8)
            return;
        ::uselocale(m_previous);
        ::freelocale(m_utf8);
    }
    Utf8Names(const Utf8Names&) = delete;
    Utf8Names& operator=(const Utf8Names&) = delete;

private:
    locale_t m_utf8;
    locale_t m_previous;
};

} // namespace

util::Result<void> unpack_package(const fs::path& archive_path, const fs::path& into, const UnpackLimits& limits)
{
    // Declared before the reader and so destroyed after it: all use of the archive, its release
    // included, happens under this locale.
    Utf8Names names;
    util::Handle<archive, free_archive> reader(archive_read_new());
    if (!reader)
        return util::fail(util::Error::internal("Failed to start reading the update package"));
    archive_read_support_filter_all(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_filename(reader.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
        return util::fail(refused(archive_error_string(reader.get()) ? archive_error_string(reader.get()) : "unreadable"));

    std::uint64_t total = 0, entries = 0;
    archive_entry* entry = nullptr;
    while (true) {
        // Only ARCHIVE_OK goes on, so a warning from libarchive refuses the package just as an
        // error does.
        int rc = archive_read_next_header(reader.get(), &entry);
        if (rc == ARCHIVE_EOF)
            break;
        if (rc != ARCHIVE_OK)
            return util::fail(refused(archive_error_string(reader.get()) ? archive_error_string(reader.get()) : "unreadable"));
        if (++entries > limits.max_entries)
            return util::fail(refused("it holds too many entries"));

        const char* raw = archive_entry_pathname(entry);
        std::string name = raw ? raw : "";
        // No parts means a refused name, but also the folder itself; the name tells the two apart.
        auto parts = safe_parts(name);
        if (parts.empty() && !name.empty() && name != "." && name != "./")
            return util::fail(refused("the entry \"" + name + "\" would be written outside its folder"));
        if (name.empty())
            return util::fail(refused("an entry has no name"));
        // A hard link can carry the type of a plain file, so the link fields are checked besides
        // the type.
        mode_t type = archive_entry_filetype(entry);
        if (archive_entry_hardlink(entry) || archive_entry_symlink(entry) || (type != AE_IFREG && type != AE_IFDIR))
            return util::fail(refused("the entry \"" + name + "\" is a link or a special file"));
        if (parts.empty())
            continue; // the folder itself

        fs::path target = into;
        for (const auto& part : parts)
            target /= part;
        // Only folders made here lie below `into`, so no part of the way is a link.
        std::error_code ec;
        // The archive need not list a file's parent folders, so they are made here.
        fs::create_directories(target.parent_path(), ec);
        if (ec)
            return util::fail(util::Error::from_errno("Failed to create " + target.parent_path().string(), ec.value()));
        if (type == AE_IFDIR) {
            // The folder may exist already because an earlier entry below it made it, or because
            // it is listed twice. symlink_status does not follow links, so a link of that name
            // would not pass as a folder.
            if (::mkdir(target.c_str(), 0755) != 0 && !(errno == EEXIST && fs::is_directory(fs::symlink_status(target))))
                return util::fail(util::Error::from_errno("Failed to create " + target.string(), errno));
            continue;
        }
        // One execute bit of any class is enough: 0700 becomes 0755, 0600 becomes 0644, and 04755
        // loses its set-id bit.
        mode_t mode = (archive_entry_perm(entry) & 0111) ? 0755 : 0644;
        if (auto written = write_file(reader.get(), entry, target, mode, total, limits); !written)
            return written;
    }
    return {};
}

} // namespace updater
