/*
 * Keeps each credential as one item in the desktop's Secret Service and confirms every change by
 * reading it back. Read, write and delete first build an Entry, which applies the length and NUL
 * limits before anything reaches the service. All three then go through read_item, either for the
 * answer itself or to see what the write or delete left behind. Failures of the lower steps become
 * vault errors that name the key. The persistence check stands apart and asks only whether the
 * default collection would outlive the session.
 */
#include "auth/native_credential_store.h"

#include <libsecret/secret.h>

#include <memory>

#include "platform/gerror.h"
#include "util/text.h"

namespace auth {

namespace {

constexpr const char* k_session_collection_path = "/org/freedesktop/secrets/collection/session";

// The schema name is stored with each item and matched on lookup, because the flags are
// SECRET_SCHEMA_NONE, so changing it or an attribute name would leave existing items unfindable.
// The object is static since callers use the pointer after the return.
const SecretSchema* schema()
{
    static const SecretSchema s = {
        "app.halvets.desktop.Credential",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
    };
    return &s;
}

// The item's address, checked against the limits; no call to the service.
struct Entry {
    std::string service;
    std::string key;
    std::string label; // "<key>.<service>"
};

VaultResult<Entry> open_entry(std::string_view service, std::string_view key)
{
    auto failed = [&](const std::string& description) {
        return vault_error(AuthVaultErrorCode::OpenFailed,
            "failed to open credential entry for key " + std::string(key) + ": " + description);
    };
    // For service "app" and key "k" the label is "k.app". It holds both parts, so the one search
    // for a NUL below covers the key and the service together.
    Entry entry{std::string(service), std::string(key), std::string(key) + "." + std::string(service)};
    if (entry.key.size() > k_max_user_name_bytes)
        return failed("the key is longer than " + std::to_string(k_max_user_name_bytes) + " bytes");
    if (entry.label.size() > k_max_target_name_bytes)
        return failed("the entry name is longer than " + std::to_string(k_max_target_name_bytes) + " bytes");
    // libsecret takes C strings: a NUL would address another entry.
    if (entry.label.find('\0') != std::string::npos)
        return failed("the entry name contains a NUL character");
    return entry;
}

// The entry's text; none when there is no entry. Errors: Unavailable with
// the store's description (a keyring that stays locked included), Parse
// for a text that is not UTF-8.
util::Result<std::optional<std::string>> read_item(const Entry& entry)
{
    auto unavailable = [](const std::string& description) { return util::fail(util::Error::unavailable(description)); };
    g_autoptr(GError) error = nullptr;
    g_autoptr(SecretService) service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (!service)
        return unavailable(platform::gerror_text(error));
    g_autoptr(GHashTable) attributes = secret_attributes_build(
        schema(), "service", entry.service.c_str(), "key", entry.key.c_str(), nullptr);
    // The locked items too: a lookup that only asks for unlocked ones reads
    // a keyring left locked (its prompt dismissed) as "nothing stored".
    auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
    GList* items = secret_service_search_sync(service, schema(), attributes, flags, nullptr, &error);
    // Takes ownership before the error check, so the list and its item references are released on
    // every return below. An empty list is null, and then the deleter is not run.
    std::unique_ptr<GList, void (*)(GList*)> owned(items, [](GList* list) { g_list_free_full(list, g_object_unref); });
    if (error)
        return unavailable(platform::gerror_text(error));
    if (!items)
        return std::optional<std::string>();
    SecretItem* unlocked = nullptr;
    // The first unlocked match wins. Matches that are all locked give Unavailable rather than
    // none, so a caller does not mistake a locked keyring for an empty one.
    for (GList* at = items; at && !unlocked; at = at->next) {
        if (!secret_item_get_locked(SECRET_ITEM(at->data)))
            unlocked = SECRET_ITEM(at->data);
    }
    if (!unlocked)
        return unavailable("the keyring that holds the entry is locked");
    g_autoptr(SecretValue) value = secret_item_get_secret(unlocked);
    if (!value)
        return unavailable("the keyring did not hand over the entry's secret");
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // Built from the length, not as a C string, so a NUL inside the secret does not cut it short.
    std::string text(bytes, length);
    if (!util::is_valid_utf8(text)) {
        wipe_secret(text);
        return util::fail(util::Error::parse("the stored secret is not valid UTF-8"));
    }
    return std::optional<std::string>(std::move(text));
}

} // namespace

// Example: "a" plus U+1F600 is 1 + 2 = 3 code units, so the answer is 6 bytes, although the UTF-8
// text takes 5. next_scalar moves pos forward, which is what ends the loop.
std::size_t utf16_size(std::string_view text)
{
    std::size_t units = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t c = util::next_scalar(text, pos);
        units += c >= 0x10000 ? 2 : 1;
    }
    return units * 2;
}

VaultResult<std::optional<std::string>> NativeCredentialStore::read_entry_impl(std::string_view service,
    std::string_view key)
{
    auto entry = TRY(open_entry(service, key));
    // Both kinds of failure, a keyring that cannot be read and a text that is not UTF-8, become
    // ReadFailed here; only the message tells them apart. An absent entry is a success holding
    // none.
    auto read = read_item(entry);
    if (!read)
        return vault_error(AuthVaultErrorCode::ReadFailed,
            "failed to read credential entry for key " + entry.key + ": " + read.error().message());
    return std::move(*read);
}

// Three steps: check the UTF-16 size, store, then read back and compare. ReadbackFailed therefore
// means the keyring may already hold the new text, which is why vault_set_secret restores the
// former value after a failed write.
VaultResult<void> NativeCredentialStore::write_entry_impl(std::string_view service, std::string_view key,
    std::string_view text)
{
    auto entry = TRY(open_entry(service, key));
    auto size = utf16_size(text);
    if (size > k_max_blob_bytes)
        return vault_error(AuthVaultErrorCode::WriteFailed,
            "failed to write credential entry for key " + entry.key + ": the text takes " + std::to_string(size)
                + " bytes as UTF-16, more than " + std::to_string(k_max_blob_bytes));
    {
        // secret_value_new copies into memory that libsecret wipes on release.
        g_autoptr(SecretValue) value = secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain");
        g_autoptr(GError) error = nullptr;
        // Lookups go by the two attributes; the label is only the item's display name.
        gboolean stored = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, entry.label.c_str(),
            value, nullptr, &error, "service", entry.service.c_str(), "key", entry.key.c_str(), nullptr);
        if (!stored)
            return vault_error(AuthVaultErrorCode::WriteFailed,
                "failed to write credential entry for key " + entry.key + ": " + platform::gerror_text(error));
    }

    entry = TRY(open_entry(service, key));
    auto read = read_item(entry);
    if (!read)
        return vault_error(AuthVaultErrorCode::ReadbackFailed,
            "credential readback failed for key " + entry.key + ": " + read.error().message());
    if (!*read)
        return vault_error(AuthVaultErrorCode::ReadbackFailed,
            "credential readback failed for key " + entry.key + ": the entry is absent after the write");
    // The comparison comes first, since wiping destroys the copy; the wipe comes before the error
    // return, so both outcomes pass through it.
    bool equal = **read == text;
    wipe_secret(**read);
    if (!equal)
        return vault_error(AuthVaultErrorCode::ReadbackFailed, "credential readback did not match for key " + entry.key);
    return {};
}

VaultResult<void> NativeCredentialStore::delete_entry_impl(std::string_view service, std::string_view key)
{
    auto entry = TRY(open_entry(service, key));
    {
        g_autoptr(GError) error = nullptr;
        // FALSE without an error means nothing matched: already absent.
        secret_password_clear_sync(schema(), nullptr, &error, "service", entry.service.c_str(), "key",
            entry.key.c_str(), nullptr);
        if (error)
            return vault_error(AuthVaultErrorCode::DeleteFailed,
                "failed to delete credential entry for key " + entry.key + ": " + platform::gerror_text(error));
    }

    entry = TRY(open_entry(service, key));
    // read_item also finds locked items, so an entry left in a locked keyring is reported as
    // ReadbackFailed instead of passing for deleted.
    auto read = read_item(entry);
    if (!read)
        return vault_error(AuthVaultErrorCode::ReadbackFailed,
            "credential deletion readback failed for key " + entry.key + ": " + read.error().message());
    if (*read) {
        wipe_secret(**read);
        return vault_error(AuthVaultErrorCode::ReadbackFailed,
            "credential entry for key " + entry.key + " remained after deletion");
    }
    return {};
}

Persistence NativeCredentialStore::persistence_impl()
{
    g_autoptr(GError) service_error = nullptr;
    g_autoptr(SecretService) service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &service_error);
    if (!service)
        return {false, "the Secret Service cannot be reached: " + platform::gerror_text(service_error)};

    g_autoptr(GError) collection_error = nullptr;
    g_autoptr(SecretCollection) collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
        SECRET_COLLECTION_NONE, nullptr, &collection_error);
    // A missing default alias gives null without an error, so the two cases need separate tests
    // and separate reasons.
    if (collection_error)
        return {false, "the Secret Service's default collection cannot be found: " + platform::gerror_text(collection_error)};
    if (!collection)
        return {false, "the Secret Service has no default collection, so credentials would not be kept"};
    const gchar* path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection));
    // The null test must come first: a string_view cannot be built from a null pointer. Comparing
    // views compares the text, not the addresses.
    if (path && std::string_view(path) == k_session_collection_path)
        return {false, "the Secret Service's default collection is the session collection, which forgets credentials at logout"};
    return {};
}

std::unique_ptr<CredentialBackend> make_native_credential_store() { return std::make_unique<NativeCredentialStore>(); }

} // namespace auth
