/*
 * Runs desktop_bridge_env against an in-memory credential store, with a new store and vault for
 * each row of a table. The rows combine a stored bundle, a legacy token and a scripted read
 * failure. Each expects either the exact environment pairs or the message asking the user to sign
 * in again.
 */
#include "folders/bridge_env.h"

#include <gtest/gtest.h>

#include "auth/memory_credential_store.h"
#include "auth/vault.h"
#include "tests/fixtures/log_capture.h"

namespace folders {
namespace {

using Op = auth::MemoryCredentialStore::Op;

constexpr const char* k_service = "app.halvets.desktop";
const std::string k_credentials =
    R"({"kind":"credentials","version":1,"revision":2,"accessToken":"access-2","refreshToken":"refresh-2"})";
const std::string k_tombstone = R"({"kind":"tombstone","version":1,"revision":3})";

TEST(DesktopBridgeEnvTest, GivesTheFourPairsOnlyForASession)
{
    const struct Case {
        const char* name;
        std::optional<std::string> bundle;
        std::optional<std::string> legacy;
        bool bundle_read_fails = false;
        std::optional<std::string> token; // none: "Sign in to Halvets again."
    } cases[] = {
        {"present, the legacy entry ignored", k_credentials, "legacy", false, "access-2"},
        {"nothing recorded, the legacy entry", {}, "legacy", false, "legacy"},
        {"nothing recorded, no legacy entry", {}, {}, false, {}},
        {"a sign-out recorded", k_tombstone, "legacy", false, {}},
        {"unavailable", k_credentials, "legacy", true, {}},
    };
    for (const auto& c : cases) {
        fake::LogCapture log;
        auto owned = std::make_unique<auth::MemoryCredentialStore>();
        // The vault takes ownership of the store, so this plain pointer is kept to fill and script
        // it afterwards; it is valid as long as the vault.
        auto* store = owned.get();
        auth::AuthVault vault(k_service, std::move(owned));
        if (c.bundle)
            store->put(k_service, std::string(auth::k_bundle_key), *c.bundle);
        if (c.legacy)
            store->put(k_service, std::string(auth::k_access_token_key), *c.legacy);
        // The credentials are stored, but reading them is made to fail. The legacy token is
        // present as well, so the row shows that it does not stand in for an unreadable bundle.
        if (c.bundle_read_fails)
            store->script({.op = Op::Read, .key = std::string(auth::k_bundle_key),
                .code = records::AuthVaultErrorCode::ReadFailed});

        auto env = desktop_bridge_env(vault, "", "");
        if (!c.token) {
            ASSERT_FALSE(env) << c.name;
            EXPECT_EQ(env.error().message(), "Sign in to Halvets again.") << c.name;
            continue;
        }
        ASSERT_TRUE(env) << c.name;
        EXPECT_EQ(*env, (platform::EnvPairs{{"HALVETS_DESKTOP_BRIDGE", "1"}, {"HALVETS_DESKTOP_ACCESS_TOKEN", *c.token},
                            {"HALVETS_DESKTOP_WORKSPACE", ""}, {"HALVETS_DESKTOP_API_URL", ""}}))
            << c.name;
    }
}

} // namespace
} // namespace folders
