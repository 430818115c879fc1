/*
 * Stores credentials as a two-level JSON map, service then key, that is loaded, changed and saved
 * under a file lock. Each public operation takes a FileLock first and keeps it until it returns.
 * Writes and deletes load the map, change it, save it through a temporary file, then load the file
 * again to confirm the result. Errors travel up as VaultResult through TRY, so a failed load ends
 * the operation before save can replace the file.
 */
#include "auth/dev_credential_file_store.h"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/atomic_file.h"
#include "util/json_text.h"
#include "util/read_file.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace auth {

namespace {

using Map = std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>;

// Every text in the map is a secret.
struct WipedMap {
    Map map;
    // Runs on early returns through TRY as well, so a map that was only partly loaded or could not
    // be saved is still wiped. Service names and keys are left as they are.
    ~WipedMap()
    {
        for (auto& [service, entries] : map) {
            for (auto& [key, text] : entries)
                wipe_secret(text);
        }
    }
};

tl::unexpected<AuthVaultError> read_failed(const std::string& description)
{
    return vault_error(AuthVaultErrorCode::ReadFailed, "failed to read the dev credential file: " + description);
}

tl::unexpected<AuthVaultError> write_failed(const std::string& description)
{
    return vault_error(AuthVaultErrorCode::WriteFailed, "failed to write the dev credential file: " + description);
}

VaultResult<void> make_private_dirs(const std::filesystem::path& dir)
{
    if (auto made = util::make_private_dirs(dir); !made)
        return write_failed(made.error().message());
    return {};
}

// What a missing folder means to FileLock::take. It never makes the folder itself: a caller that
// passes Creates must have made it already, or the open fails.
enum class MissingFolder { Creates, NothingToDo };
// The error code a lock failure is reported under; a delete counts as a write.
enum class Failure { Read, Write };

// An exclusive flock on the lock file, released when destroyed. Holds
// nothing when the folder does not exist and there is nothing to do then.
class FileLock {
public:
    static VaultResult<FileLock> take(const std::filesystem::path& lock_path, MissingFolder missing, Failure as)
    {
        auto failed = [as](const std::string& description) {
            return as == Failure::Write ? write_failed(description) : read_failed(description);
        };
        // Each call opens a descriptor of its own. An flock belongs to the open file description,
        // so two threads of one process exclude each other just as two processes do.
        util::UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (!fd) {
            // Saved at once, because building the message could change errno.
            int err = errno;
            // With O_CREAT a missing lock file would have been created, so ENOENT points to a
            // missing folder. No credential file can be there either, and the caller goes on with
            // an empty lock.
            if (missing == MissingFolder::NothingToDo && err == ENOENT)
                return FileLock(util::UniqueFd());
            return failed("could not open the lock file " + lock_path.string() + ": " + util::errno_text(err));
        }
        // Waits without a time limit; a signal that interrupts the wait only starts it again.
        while (::flock(fd.get(), LOCK_EX) != 0) {
            if (errno == EINTR)
                continue;
            return failed("could not lock " + lock_path.string() + ": " + util::errno_text(errno));
        }
        return FileLock(std::move(fd));
    }

private:
    explicit FileLock(util::UniqueFd fd) : m_fd(std::move(fd)) { }
    util::UniqueFd m_fd; // closing the last descriptor releases the flock
};

// A file that does not exist is a success with empty text and `missing` set. An existing but empty
// file leaves `missing` false and goes on to the parser.
VaultResult<std::string> read_whole_file(const std::filesystem::path& path, bool& missing)
{
    missing = false;
    // The reader wipes what it read when it fails, and every buffer it outgrows.
    auto text = util::read_file(path, util::k_config_file_limit);
    if (!text) {
        if (text.error().kind() == util::ErrorKind::NotFound) {
            missing = true;
            return std::string();
        }
        int err = text.error().os_error();
        // An os_error of 0 means there is no system error to describe, so the error's own message
        // is used.
        return read_failed(err != 0 ? util::errno_text(err) : text.error().message());
    }
    return std::move(*text);
}

// Adds the file's entries to `map`; a missing file adds none and succeeds. After a failure the map
// may be partly filled, so it must not be saved.
VaultResult<void> load(const std::filesystem::path& path, Map& map)
{
    bool missing = false;
    auto text = read_whole_file(path, missing);
    if (!text)
        return tl::unexpected(text.error());
    SecretWipe wipe_text(*text);
    if (missing)
        return {};
    // Reported as ReadFailed, while text that does not parse or has the wrong shape is
    // CorruptCredentials.
    if (!util::is_valid_utf8(*text))
        return read_failed("the file is not valid UTF-8");

    auto corrupt = [](const std::string& description) {
        return vault_error(AuthVaultErrorCode::CorruptCredentials, "dev credential file is unreadable: " + description);
    };
    auto parsed = util::parse_json(*text);
    if (!parsed)
        return corrupt(parsed.error().message());
    if (!parsed->is_object())
        return corrupt("the file does not hold a JSON object");
    for (auto& [service, entries] : parsed->items()) {
        if (!entries.is_object())
            return corrupt("the value of a service is not a JSON object");
        // Creates the service even when its object is empty, so {"a":{}} survives a load and save
        // unchanged.
        auto& out = map[service];
        for (auto& [key, value] : entries.items()) {
            if (!value.is_string())
                return corrupt("the value of key " + key + " is not a string");
            out.emplace(key, value.get<std::string>());
            // get_ref reaches the string inside the parsed document, so this wipes the document's
            // own copy and not a temporary one.
            wipe_secret(value.get_ref<std::string&>());
        }
    }
    return {};
}

// The order comes from the maps, so equal contents give equal bytes. An empty map gives {}, which
// load accepts as a file without entries.
std::string serialize(const Map& map)
{
    std::string out = "{";
    bool first_service = true;
    for (const auto& [service, entries] : map) {
        if (!first_service)
            out += ',';
        first_service = false;
        util::append_json_string(out, service);
        out += ":{";
        bool first_key = true;
        for (const auto& [key, text] : entries) {
            if (!first_key)
                out += ',';
            first_key = false;
            util::append_json_string(out, key);
            out += ':';
            util::append_json_string(out, text);
        }
        out += '}';
    }
    out += '}';
    return out;
}

VaultResult<void> save(const std::filesystem::path& path, const std::filesystem::path& temp, const Map& map)
{
    std::string text;
    // Done before any file is opened, so text that cannot be serialised leaves the disk untouched.
    try {
        text = serialize(map);
    } catch (const std::exception& e) {
        return vault_error(AuthVaultErrorCode::SerializationFailed, e.what());
    }
    SecretWipe wipe_text(text);

    TRY(make_private_dirs(path.parent_path()));

    // O_NOFOLLOW makes the open fail when the temporary name is a symbolic link, instead of
    // writing the secrets to its target.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return write_failed("could not open " + temp.string() + ": " + util::errno_text(errno));
    // A leftover temporary file keeps its old mode through O_TRUNC.
    VaultResult<void> written;
    // From here to the close, errors are kept in `written` and not returned, so that the
    // descriptor is closed on every path.
    if (::fchmod(fd, 0600) != 0)
        written = write_failed("could not restrict " + temp.string() + ": " + util::errno_text(errno));
    if (written) {
        if (auto all = util::write_all(fd, text); !all)
            written = write_failed(util::errno_text(all.error().os_error()));
    }
    if (written && ::fsync(fd) != 0)
        written = write_failed("could not flush " + temp.string() + ": " + util::errno_text(errno));
    // close comes first in the condition so that it runs even after an error; its own failure is
    // reported only when nothing failed earlier.
    if (::close(fd) != 0 && written)
        written = write_failed("could not close " + temp.string() + ": " + util::errno_text(errno));
    // Up to here the credential file still has its old contents; only the rename replaces it.
    if (!written)
        return written;
    if (::rename(temp.c_str(), path.c_str()) != 0)
        return write_failed("could not replace " + path.string() + ": " + util::errno_text(errno));
    // The rename is durable only once the folder itself is synced.
    auto dir = path.parent_path();
    // A bare file name has an empty parent path, which stands for the current folder. Failures to
    // open or sync the folder are not reported, as the new file is already in place.
    util::UniqueFd dir_fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd)
        ::fsync(dir_fd.get());
    return {};
}

// Gives nullopt for an unknown service and an unknown key alike; an entry with empty text is still
// found. The result is a copy of the secret, which the caller has to wipe.
std::optional<std::string> lookup(const Map& map, std::string_view service, std::string_view key)
{
    auto entries = map.find(service);
    if (entries == map.end())
        return std::nullopt;
    auto entry = entries->second.find(key);
    if (entry == entries->second.end())
        return std::nullopt;
    return entry->second;
}

// The caller must already hold the FileLock. Taking it here again would open a second descriptor
// and wait forever for the first one.
VaultResult<std::optional<std::string>> read_locked(const std::filesystem::path& path, std::string_view service,
    std::string_view key)
{
    WipedMap loaded;
    TRY(load(path, loaded.map));
    return lookup(loaded.map, service, key);
}

} // namespace

DevCredentialFileStore::DevCredentialFileStore(std::filesystem::path path) : m_path(std::move(path)) { }

std::filesystem::path DevCredentialFileStore::temp_path() const
{
    auto temp = m_path;
    // Only the last extension is replaced: "dev-credentials.json" gives
    // "dev-credentials.json.tmp", but "x.dat" would give "x.json.tmp". Staying in the same folder
    // keeps the rename within one file system.
    temp.replace_extension("json.tmp");
    return temp;
}

std::filesystem::path DevCredentialFileStore::lock_path() const
{
    // The lock needs a file of its own. Each save renames a new file over the credentials, and a
    // lock on the replaced file would not stop a process that opens the new one.
    auto lock = m_path;
    lock.replace_extension("json.lock");
    return lock;
}

VaultResult<std::optional<std::string>> DevCredentialFileStore::read_entry_impl(std::string_view service,
    std::string_view key)
{
    auto lock = TRY(FileLock::take(lock_path(), MissingFolder::NothingToDo, Failure::Read));
    return read_locked(m_path, service, key);
}

VaultResult<void> DevCredentialFileStore::write_entry_impl(std::string_view service, std::string_view key,
    std::string_view text)
{
    // The JSON writer would replace such bytes: the file would keep another secret than the one given.
    if (!util::is_valid_utf8(service) || !util::is_valid_utf8(key) || !util::is_valid_utf8(text))
        return vault_error(AuthVaultErrorCode::SerializationFailed, "the dev credential file holds only UTF-8 text");
    // Must come before the lock, whose file lives in this folder.
    TRY(make_private_dirs(m_path.parent_path()));
    auto lock = TRY(FileLock::take(lock_path(), MissingFolder::Creates, Failure::Write));
    {
        // The inner scope wipes this map before the read-back loads a second one.
        WipedMap loaded;
        TRY(load(m_path, loaded.map));
        // Creates the service and the key when they are absent; otherwise this is the old secret,
        // wiped before assign can release its buffer.
        auto& entry = loaded.map[std::string(service)][std::string(key)];
        wipe_secret(entry);
        entry.assign(text);
        TRY(save(m_path, temp_path(), loaded.map));
    }
    // Reads the file again instead of trusting the map, so the comparison covers what was really
    // saved. A missing entry counts as a mismatch.
    auto back = TRY(read_locked(m_path, service, key));
    // Compared before the wipe below, which destroys the text.
    bool equal = back && *back == text;
    if (back)
        wipe_secret(*back);
    if (!equal)
        return vault_error(AuthVaultErrorCode::ReadbackFailed,
            "dev credential readback did not match for key " + std::string(key));
    return {};
}

VaultResult<void> DevCredentialFileStore::delete_entry_impl(std::string_view service, std::string_view key)
{
    auto lock = TRY(FileLock::take(lock_path(), MissingFolder::NothingToDo, Failure::Write));
    {
        WipedMap loaded;
        TRY(load(m_path, loaded.map));
        auto entries = loaded.map.find(service);
        // An absent entry skips the save, so deleting it succeeds without rewriting the file.
        if (entries != loaded.map.end()) {
            auto entry = entries->second.find(key);
            if (entry != entries->second.end()) {
                // Wiped before the erase, since WipedMap's destructor no longer sees an erased
                // entry.
                wipe_secret(entry->second);
                entries->second.erase(entry);
                // Drops a service with its last key: {"s":{"k":"v"}} becomes {} and not {"s":{}}.
                if (entries->second.empty())
                    loaded.map.erase(entries);
                TRY(save(m_path, temp_path(), loaded.map));
            }
        }
    }
    auto back = TRY(read_locked(m_path, service, key));
    if (back) {
        wipe_secret(*back);
        return vault_error(AuthVaultErrorCode::ReadbackFailed,
            "dev credential for key " + std::string(key) + " remained after deletion");
    }
    return {};
}

} // namespace auth
