// Against a real keyring whose collection the test locks. It runs on a
// D-Bus session and keyring of its own (see CMakeLists.txt), with no
// display, so the unlock prompt cannot be answered: it counts as
// dismissed, as when the user closes it.
#include <libsecret/secret.h>

#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "auth/native_credential_store.h"
#include "auth/vault.h"

namespace auth {
namespace {

using records::AuthVaultErrorCode;

constexpr const char* k_service = "app.halvets.desktop.locked-test";
const std::string k_bundle = R"({"kind":"credentials","version":1,"revision":4,"accessToken":"a","refreshToken":null})";
const std::string k_device_secret(43, 'd');

// The items of the service, by key, with their last change: read without
// unlocking anything.
std::map<std::string, guint64> items_as_stored()
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(SecretService) service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    EXPECT_TRUE(service);
    // The table has no destroy functions: it only borrows the strings, which is why the constants
    // can be cast and inserted.
    g_autoptr(GHashTable) attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(k_service));
    // SECRET_SEARCH_ALL asks for every match and not just the first. Leaving out the unlock flag
    // keeps the search from prompting, and locked items are still listed with their attributes.
    GList* items = secret_service_search_sync(service, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
    std::map<std::string, guint64> found;
    for (GList* at = items; at; at = at->next) {
        auto* item = SECRET_ITEM(at->data);
        g_autoptr(GHashTable) item_attributes = secret_item_get_attributes(item);
        auto* key = static_cast<const char*>(g_hash_table_lookup(item_attributes, "key"));
        // An item without a "key" attribute is filed under "?", so that it still shows up in a
        // comparison.
        found[key ? key : "?"] = secret_item_get_modified(item);
    }
    // The search hands over both the list and a reference to each item.
    g_list_free_full(items, g_object_unref);
    return found;
}

// Returns void because the ASSERT macros need it.
void lock_default_collection()
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(SecretService) service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_TRUE(service);
    g_autoptr(SecretCollection) collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_TRUE(collection) << (error ? error->message : "no default collection");
    GList* objects = g_list_append(nullptr, collection);
    GList* locked = nullptr;
    secret_service_lock_sync(service, objects, nullptr, &locked, &error);
    // Frees only the list's nodes; the collection still belongs to its autoptr.
    g_list_free(objects);
    ASSERT_FALSE(error) << error->message;
    // The service reports what it really locked. With nothing locked, the reads that follow would
    // succeed and the test would prove nothing.
    EXPECT_EQ(g_list_length(locked), 1u);
    g_list_free_full(locked, g_object_unref);
}

TEST(LockedKeyringTest, ALockedKeyringIsAnErrorNeverNothingStored)
{
    AuthVault vault(k_service, std::make_unique<NativeCredentialStore>());
    {
        // The vault's lock is given up at the end of this scope, before the calls below use the
        // vault again.
        auto locked = vault.lock();
        ASSERT_TRUE(locked.backend().write_entry(k_service, k_bundle_key, k_bundle));
        ASSERT_TRUE(locked.backend().write_entry(k_service, k_device_refresh_secret_key, k_device_secret));
        ASSERT_TRUE(locked.backend().write_entry(k_service, "app_guest_x", "guest"));
    }
    auto before = items_as_stored();
    // Makes sure there is something to lose: two empty maps would also compare equal at the end.
    ASSERT_EQ(before.size(), 3u);
    lock_default_collection();

    // The result has two layers: an error outside, an optional inside. An empty optional would
    // tell the caller that nothing is stored, which is the wrong answer for a locked entry.
    auto secret = vault.vault_get_secret("app_guest_x");
    ASSERT_FALSE(secret) << "answered " << (*secret ? **secret : "absent");
    EXPECT_EQ(secret.error(), AuthVaultErrorCode::ReadFailed);

    // Here the failure is part of the state itself, so the test looks for it in the JSON text.
    auto status = records::to_json_text(read_auth_vault_state(vault));
    EXPECT_NE(status.find(R"("status":"unavailable")"), std::string::npos) << status;
    EXPECT_NE(status.find(R"("errorCode":"READ_FAILED")"), std::string::npos) << status;

    // Taking the locked entry for an absent one would make this call create a new secret in place
    // of the stored one.
    auto device = vault.vault_get_or_create_device_refresh_secret(0);
    ASSERT_FALSE(device) << "answered a device secret";
    auto rejection = records::to_json_value(device.error()).dump();
    EXPECT_NE(rejection.find(R"("errorCode":"READ_FAILED")"), std::string::npos) << rejection;

    EXPECT_FALSE(vault.vault_set_secret("app_guest_x", "replaced"));

    auto deleted = vault.vault_delete_secret("app_guest_x");
    EXPECT_FALSE(deleted) << "a delete of a locked entry answered success";

    // A reset asked for by the user must fail as well, and not claim that credentials were cleared
    // while they are still stored.
    auto cleared = clear_auth_credentials_bundle(vault, {0, records::ClearAuthCredentialsReason::UserReset});
    EXPECT_FALSE(cleared);

    // Compares keys and modification times, so an added or removed item shows as well as a changed
    // time.
    EXPECT_EQ(items_as_stored(), before) << "nothing was created, replaced or removed";
}

} // namespace
} // namespace auth
