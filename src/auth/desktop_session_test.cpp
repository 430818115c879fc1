#include "auth/desktop_session.h"

#include <gtest/gtest.h>

#include "auth/log_capture.h"
#include "auth/memory_credential_store.h"
#include "auth/vault.h"

namespace auth {
namespace {

using records::AuthVaultErrorCode;
using Kind = DesktopSession::Kind;
using Op = MemoryCredentialStore::Op;

constexpr const char* k_service = "app.halvets.desktop";

TEST(DesktopSessionTest, ReadsTheSessionOrTheLegacyTokenOnlyBeforeAnythingWasRecorded)
{
    const std::string credentials =
        R"({"kind":"credentials","version":1,"revision":2,"accessToken":"access-2","refreshToken":"refresh-2"})";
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
        testing::LogCapture log;
        auto owned = std::make_unique<MemoryCredentialStore>();
        auto* store = owned.get();
        AuthVault vault(k_service, std::move(owned));
        if (c.bundle)
            store->put(k_service, std::string(k_bundle_key), *c.bundle);
        if (c.legacy)
            store->put(k_service, std::string(k_access_token_key), *c.legacy);
        if (c.failing_read)
            store->script({.op = Op::Read, .key = std::string(k_bundle_key), .code = *c.failing_read});
        if (c.legacy_read_fails)
            store->script({.op = Op::Read, .key = std::string(k_access_token_key), .code = AuthVaultErrorCode::ReadFailed});

        auto session = read_desktop_session(vault);

        EXPECT_EQ(session.kind(), c.kind) << c.name;
        EXPECT_EQ(session.has_token(), c.kind == Kind::Present || c.kind == Kind::Legacy) << c.name;
        EXPECT_EQ(session.access_token(), c.token) << c.name;
        EXPECT_EQ(session.revision(), c.revision) << c.name;
        if (c.kind == Kind::Unavailable)
            EXPECT_EQ(session.error_code_name(), c.code) << c.name;
        EXPECT_EQ(store->calls(Op::Read), c.legacy_consulted ? 2 : 1) << c.name;
    }
}

} // namespace
} // namespace auth
