// Against the real Secret Service of the session. These tests fail, not
// skip, when no persistent keyring is reachable: run them under
// `dbus-run-session -- scripts/with-keyring`.
#include "auth/native_credential_store.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "auth/vault.h"

namespace auth {
namespace {

using records::AuthVaultErrorCode;

// Turns an answer into one line of text, so a failed EXPECT_EQ prints the code and message instead
// of a bare true or false. The quotes keep a stored text "absent" distinct from a missing entry.
std::string got(const VaultResult<std::optional<std::string>>& answer)
{
    if (!answer)
        return std::string(records::enum_name(answer.error().code)) + ": " + answer.error().message;
    return *answer ? "\"" + **answer + "\"" : "absent";
}

std::string got(const VaultResult<void>& answer)
{
    return answer ? "done" : std::string(records::enum_name(answer.error().code)) + ": " + answer.error().message;
}

class NativeCredentialStoreTest : public ::testing::Test {
protected:
    // The process id keeps parallel runs out of each other's entries, but tests within one process
    // share both names and so depend on the cleanup below.
    NativeCredentialStoreTest()
    {
        auto pid = std::to_string(::getpid());
        m_service = "app.halvets.desktop.test-" + pid;
        m_other = "app.halvets.desktop.other-" + pid;
    }

    // Runs after a failed test too: 2 services times 3 keys is 6 deletes, and deleting an absent
    // entry succeeds. A test that writes another key must add it here.
    ~NativeCredentialStoreTest() override
    {
        for (const auto& service : {m_service, m_other}) {
            for (const char* key : {"auth_credentials_v1", "access_token", "app_guest_limit"})
                (void)m_store.delete_entry(service, key);
        }
    }

    // The assertion sits here because ASSERT macros cannot be used in a constructor; when it
    // fails, the test body is not run.
    void SetUp() override
    {
        auto persistence = m_store.persistence();
        ASSERT_TRUE(persistence.until_deleted) << "no persistent Secret Service: " << persistence.reason;
    }

    NativeCredentialStore m_store;
    std::string m_service;
    std::string m_other;
};

TEST_F(NativeCredentialStoreTest, RoundTripAndReplace)
{
    EXPECT_EQ(got(m_store.read_entry(m_service, "access_token")), "absent");
    EXPECT_EQ(got(m_store.write_entry(m_service, "access_token", " first \u00e9 ")), "done");
    // The outer spaces and the non-ASCII letter must come back unchanged, so nothing may trim the
    // text.
    EXPECT_EQ(got(m_store.read_entry(m_service, "access_token")), "\" first \u00e9 \"");
    EXPECT_EQ(got(m_store.write_entry(m_service, "access_token", "second")), "done");
    EXPECT_EQ(got(m_store.read_entry(m_service, "access_token")), "\"second\"");
}

TEST_F(NativeCredentialStoreTest, TheSameKeyUnderTwoServicesIsTwoEntries)
{
    ASSERT_EQ(got(m_store.write_entry(m_service, "access_token", "one")), "done");
    ASSERT_EQ(got(m_store.write_entry(m_other, "access_token", "two")), "done");
    EXPECT_EQ(got(m_store.read_entry(m_service, "access_token")), "\"one\"");
    EXPECT_EQ(got(m_store.delete_entry(m_other, "access_token")), "done");
    EXPECT_EQ(got(m_store.read_entry(m_other, "access_token")), "absent");
    // Would be "absent" if the delete matched the key alone and ignored the service.
    EXPECT_EQ(got(m_store.read_entry(m_service, "access_token")), "\"one\"");
}

TEST_F(NativeCredentialStoreTest, DeletingAnAbsentEntryIsDone)
{
    EXPECT_EQ(got(m_store.delete_entry(m_service, "app_guest_never")), "done");
}

TEST_F(NativeCredentialStoreTest, SizeLimitsFailBeforeAnythingIsStored)
{
    // 1,280 UTF-16 code units fit; a supplementary character counts twice.
    std::string fits = std::string(1278, 'a') + "\U0001F600";
    // 1,278 + 2 = 1,280 code units, or 2,560 bytes: exactly the limit, which the check lets
    // through.
    EXPECT_EQ(got(m_store.write_entry(m_service, "app_guest_limit", fits)), "done");
    EXPECT_EQ(got(m_store.read_entry(m_service, "app_guest_limit")), "\"" + fits + "\"");

    // 1,281 units are 2,562 bytes, one unit over. The former value must still be readable
    // afterwards, as the size is checked before the store call.
    auto too_long = m_store.write_entry(m_service, "app_guest_limit", std::string(1281, 'b'));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().code, AuthVaultErrorCode::WriteFailed);
    EXPECT_EQ(too_long.error().message.rfind("failed to write credential entry for key app_guest_limit: ", 0), 0u);
    EXPECT_EQ(got(m_store.read_entry(m_service, "app_guest_limit")), "\"" + fits + "\"");

    auto long_key = m_store.read_entry(m_service, std::string(514, 'k'));
    ASSERT_FALSE(long_key);
    EXPECT_EQ(long_key.error().code, AuthVaultErrorCode::OpenFailed);
    // True although nothing is stored under this key: the read succeeds and its answer is none.
    EXPECT_TRUE(m_store.read_entry(m_service, std::string(513, 'k')));
}

TEST_F(NativeCredentialStoreTest, ProductionVaultOpensOnTheKeyringAndWritesVerifiedBundles)
{
    auto opened = open_auth_vault(m_service, "");
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->finish());
    auto& vault = opened->vault;
    records::WriteAuthCredentialsInput input{"access", std::string("refresh"), 0, records::WriteAuthCredentialsReason::Login};
    auto written = write_auth_credentials_bundle(*vault, input);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->revision, 1u);
    EXPECT_EQ(records::to_json_text(read_auth_vault_state(*vault)),
        R"({"status":"present","accessToken":"access","refreshToken":"refresh","revision":1})");
    // m_store shares nothing with the vault but the keyring, so this shows that the bundle reached
    // it. The outermost quotes come from got, not from the stored JSON.
    EXPECT_EQ(got(m_store.read_entry(m_service, "auth_credentials_v1")),
        R"("{"kind":"credentials","version":1,"revision":1,"accessToken":"access","refreshToken":"refresh"}")");
}

} // namespace
} // namespace auth
