/*
 * Checks how the state of a vault becomes a session and then an environment for the tool, using an
 * in-memory store in place of a real keyring. Rows of a table seed the store through stored_vault,
 * run one read and compare the outcome. The first test also counts the store's reads, which shows
 * whether the legacy entry was consulted. The second adds the caller's choice to take or refuse a
 * legacy token, and the last covers moving an environment.
 */
#include "auth/desktop_session.h"

#include <gtest/gtest.h>

#include "auth/memory_credential_store.h"
#include "auth/vault.h"
#include "tests/fixtures/log_capture.h"

namespace auth {
namespace {

using records::AuthVaultErrorCode;
using Kind = SessionStatus::Kind;
using Op = MemoryCredentialStore::Op;

constexpr const char* k_service = "app.halvets.desktop";

// A vault over a memory store that holds the credentials `bundle` and the
// legacy entry, where given.
struct StoredVault {
    // Borrowed: the store itself was handed to `vault`, so this pointer must not be used once the
    // vault is gone.
    MemoryCredentialStore* store;
    std::unique_ptr<AuthVault> vault;
};

StoredVault stored_vault(const std::optional<std::string>& bundle, const std::optional<std::string>& legacy)
{
    auto owned = std::make_unique<MemoryCredentialStore>();
    // Taken before the move below, which leaves `owned` null.
    auto* store = owned.get();
    auto vault = std::make_unique<AuthVault>(k_service, std::move(owned));
    // put() is not counted as a store call, so the read counts checked later start at zero. An
    // absent optional leaves no entry, while an empty string is stored as an entry with empty
    // text.
    if (bundle)
        store->put(k_service, std::string(k_bundle_key), *bundle);
    if (legacy)
        store->put(k_service, std::string(k_access_token_key), *legacy);
    return {store, std::move(vault)};
}

TEST(DesktopSessionTest, ReadsTheSessionOrTheLegacyTokenOnlyBeforeAnythingWasRecorded)
{
    const std::string credentials =
        R"({"kind":"credentials","version":1,"revision":2,"accessToken":"access-2","refreshToken":"refresh-2"})";
    // A recorded sign-out reads as missing at revision 3, so the legacy entry beside it must stay
    // unread.
    const std::string tombstone = R"({"kind":"tombstone","version":1,"revision":3})";
    const struct Case {
        const char* name;
        std::optional<std::string> bundle;
        std::optional<std::string> legacy;
        std::optional<AuthVaultErrorCode> failing_read; // of the bundle
        bool legacy_read_fails = false;
        Kind kind;
        std::string token;
        std::uint64_t revision;
        std::string code;
        // Decides the expected number of store reads: one for the bundle, and a second only when
        // the legacy entry is tried.
        bool legacy_consulted;
    } cases[] = {
        {"present", credentials, "legacy-token", {}, false, Kind::Present, "access-2", 0, "", false},
        {"missing at 0 with a legacy entry", {}, "legacy-token", {}, false, Kind::Legacy, "legacy-token", 0, "", true},
        {"missing at 0 with an empty legacy entry", {}, "", {}, false, Kind::Legacy, "", 0, "", true},
        {"missing at 0 without a legacy entry", {}, {}, {}, false, Kind::None, "", 0, "", true},
        {"missing at 0, the legacy read fails", {}, "legacy-token", {}, true, Kind::Unavailable, "", 0, "READ_FAILED",
            true},
        {"missing at 3 with a legacy entry", tombstone, "legacy-token", {}, false, Kind::None, "", 3, "", false},
        {"unavailable", credentials, "legacy-token", AuthVaultErrorCode::ReadFailed, false, Kind::Unavailable, "", 0,
            "READ_FAILED", false},
        {"corrupt", std::string("{"), "legacy-token", {}, false, Kind::Unavailable, "", 0, "CORRUPT_CREDENTIALS",
            false},
    };
    for (const auto& c : cases) {
        fake::LogCapture log;
        auto [store, owned_vault] = stored_vault(c.bundle, c.legacy);
        AuthVault& vault = *owned_vault;
        // The fault is tied to the bundle's key, so a read of the legacy entry could not use it
        // up.
        if (c.failing_read)
            store->script({.op = Op::Read, .key = std::string(k_bundle_key), .code = *c.failing_read});
        if (c.legacy_read_fails)
            store->script({.op = Op::Read, .key = std::string(k_access_token_key), .code = AuthVaultErrorCode::ReadFailed});

        auto session = read_session_status(vault);

        EXPECT_EQ(session.kind(), c.kind) << c.name;
        EXPECT_EQ(session.has_token(), c.kind == Kind::Present || c.kind == Kind::Legacy) << c.name;
        EXPECT_EQ(session.access_token(), c.token) << c.name;
        EXPECT_EQ(session.revision(), c.revision) << c.name;
        // Only Unavailable carries a meaningful code; the other kinds hold a value-initialised
        // one.
        if (c.kind == Kind::Unavailable)
            EXPECT_EQ(session.error_code_name(), c.code) << c.name;
        // This catches a needless legacy read even when the outcome is right: the corrupt bundle
        // must stop after one read, although a legacy token is there.
        EXPECT_EQ(store->calls(Op::Read), c.legacy_consulted ? 2 : 1) << c.name;
    }
}

TEST(DesktopSessionTest, SessionEnvHoldsTheFourPairsOnlyForATokenTheCallerTakes)
{
    const std::string credentials =
        R"({"kind":"credentials","version":1,"revision":2,"accessToken":"access-2","refreshToken":"refresh-2"})";
    const struct Case {
        const char* name;
        std::optional<std::string> bundle;
        std::optional<std::string> legacy;
        LegacyToken taken;
        std::optional<std::string> token; // none: refused with the session
        Kind refused_kind = Kind::None;
    } cases[] = {
        {"present", credentials, "legacy", LegacyToken::Refused, "access-2"},
        {"legacy, accepted", {}, "legacy", LegacyToken::Accepted, "legacy"},
        {"legacy, refused", {}, "legacy", LegacyToken::Refused, {}, Kind::Legacy},
        {"nothing", {}, {}, LegacyToken::Accepted, {}, Kind::None},
    };
    for (const auto& c : cases) {
        fake::LogCapture log;
        auto stored = stored_vault(c.bundle, c.legacy);

        auto env = read_session_env(*stored.vault, "ws", "https://api.example", c.taken);
        // A refusal hands back the status itself, so for a refused legacy token the kind is
        // Legacy, not None. There is no environment to look at then, hence the `continue`.
        if (!c.token) {
            ASSERT_FALSE(env) << c.name;
            EXPECT_EQ(env.error().kind(), c.refused_kind) << c.name;
            continue;
        }
        ASSERT_TRUE(env) << c.name;
        EXPECT_EQ(env->pairs(), (platform::EnvPairs{{"HALVETS_DESKTOP_BRIDGE", "1"},
                                    {"HALVETS_DESKTOP_ACCESS_TOKEN", *c.token}, {"HALVETS_DESKTOP_WORKSPACE", "ws"},
                                    {"HALVETS_DESKTOP_API_URL", "https://api.example"}}))
            << c.name;
    }
}

TEST(DesktopSessionTest, SessionEnvMovesItsPairsWhole)
{
    SessionEnv first("token-0123456789abcdef", "ws", "url");
    SessionEnv second(std::move(first));
    // The source must end up without pairs, so that the move does not leave a second holder of the
    // token.
    EXPECT_TRUE(first.pairs().empty());
    ASSERT_EQ(second.pairs().size(), 4u);
    // Index 1 is the token, because the bridge flag comes first.
    EXPECT_EQ(second.pairs()[1].second, "token-0123456789abcdef");
}

} // namespace
} // namespace auth
