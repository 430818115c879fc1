/*
 * Tests the named secrets and the device refresh secret through an AuthVault on a
 * MemoryCredentialStore. The fixture owns the vault, keeps a raw pointer to the store inside it
 * and supplies random bytes from a counter. A test can thus script a fault, call a command and
 * then check the answer as text, the stored entry, the number of store calls and the log lines.
 * Faults for the same operation are scripted in the order the command makes those calls. A second
 * make_vault starts with an empty store but keeps the log and the random counter.
 */
#include <gtest/gtest.h>

#include "auth/memory_credential_store.h"
#include "auth/vault.h"
#include "tests/fixtures/log_capture.h"

namespace auth {
namespace {

using records::AuthVaultErrorCode;
using Op = MemoryCredentialStore::Op;
using Lines = std::vector<std::string>;

constexpr const char* k_service = "app.halvets.desktop";
const std::string k_log = "halvets_desktop_lib::auth_vault";
const std::string k_device = "device_refresh_secret";

std::string rejection_json(const records::AuthVaultWriteRejection& rejection)
{
    return util::to_compact_json(records::to_json_value(rejection));
}

template<typename T>
std::string answer_json(const tl::expected<T, records::AuthVaultWriteRejection>& answer)
{
    return answer ? std::string(*answer) : rejection_json(answer.error());
}

// "absent", the text in quotes, or the code's name.
std::string got(const tl::expected<std::optional<std::string>, AuthVaultErrorCode>& answer)
{
    if (!answer)
        return std::string(records::enum_name(answer.error()));
    return *answer ? "\"" + **answer + "\"" : "absent";
}

// The comparison is on exact text, so the keys stand in the order the serializer writes them:
// errorCode, revision, status.
std::string unavailable(AuthVaultErrorCode code, std::uint64_t revision = 0)
{
    return R"({"errorCode":")" + std::string(records::enum_name(code)) + R"(","revision":)" + std::to_string(revision)
        + R"(,"status":"unavailable"})";
}

// Counts up from `start` in every call, or fails.
platform::RandomFill counting_random(int* calls, bool fail = false)
{
    // The counter is held by pointer and must outlive the vault; m_random_calls does, because
    // m_vault is declared after it and destroyed first.
    return [calls, fail](std::span<std::byte> out) -> util::Result<void> {
        ++*calls;
        if (fail)
            return util::fail(util::Error::io("failed to generate random bytes: scripted"));
        // The first call fills 1, 2, ... 32 and the second 2, 3, ... 33, so two secrets made from
        // one counter differ.
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = std::byte(static_cast<unsigned char>(i + *calls));
        return {};
    };
}

class SecretsTest : public ::testing::Test {
protected:
    SecretsTest() { make_vault(); }

    void make_vault(bool random_fails = false)
    {
        auto store = std::make_unique<MemoryCredentialStore>();
        // Taken before the move, which leaves store null. The vault owns the object, so m_store is
        // valid only as long as that vault lives.
        m_store = store.get();
        m_vault = std::make_unique<AuthVault>(k_service, std::move(store), counting_random(&m_random_calls, random_fails));
    }

    // Looks into the store directly, so checking an entry cannot use up a scripted fault.
    std::optional<std::string> device() const { return m_store->get(k_service, k_device); }

    fake::LogCapture m_log;
    int m_random_calls = 0;
    MemoryCredentialStore* m_store = nullptr;
    std::unique_ptr<AuthVault> m_vault;
};

TEST(SecretKeyTest, TheKeyRule)
{
    // 128 characters is the longest rest allowed after the prefix; the first four show that
    // capitals, digits, "-" and "_" pass.
    std::string allowed_128(128, 'a');
    allowed_128[0] = 'Z';
    allowed_128[1] = '9';
    allowed_128[2] = '-';
    allowed_128[3] = '_';
    for (const auto& key : std::vector<std::string>{"device_refresh_secret", "refresh_token", "access_token",
             "app_guest_x", "app_guest_" + allowed_128}) {
        EXPECT_TRUE(is_secret_key(key)) << key;
    }
    // In turn: wrong case, a trailing space, no rest, a rest of 129, a full stop, a non-ASCII
    // letter, an upper-case prefix, the bundle's key and the empty key.
    for (const auto& key : std::vector<std::string>{"Access_token", "access_token ", "app_guest_",
             "app_guest_" + allowed_128 + "a", "app_guest_a.b", "app_guest_\u00e9", "APP_GUEST_a", "auth_credentials_v1", ""}) {
        EXPECT_FALSE(is_secret_key(key)) << key;
    }
}

TEST(DeviceSecretTest, WellFormedIs43To128TokenCharacters)
{
    EXPECT_TRUE(is_well_formed_device_secret(std::string(43, 'a')));
    EXPECT_TRUE(is_well_formed_device_secret(std::string(128, '_')));
    EXPECT_FALSE(is_well_formed_device_secret(std::string(42, 'a')));
    EXPECT_FALSE(is_well_formed_device_secret(std::string(129, 'a')));
    // 43 characters in all, so the length passes and the last character alone is refused: "=" is
    // padding and "+" belongs to the standard alphabet, not the URL one.
    EXPECT_FALSE(is_well_formed_device_secret(std::string(42, 'a') + "="));
    EXPECT_FALSE(is_well_formed_device_secret(std::string(42, 'a') + "+"));
}

TEST(DeviceSecretTest, NewSecretIsUnpaddedBase64UrlOf32RandomBytes)
{
    auto ones = [](std::span<std::byte> out) -> util::Result<void> {
        for (auto& b : out)
            b = std::byte(0xff);
        return {};
    };
    // 32 bytes of ff are 256 one-bits: 42 full groups of six give "_", and the last 4 bits, filled
    // up with two zeros, give 111100, index 60, "8".
    EXPECT_EQ(new_device_refresh_secret(ones), std::string(42, '_') + "8");
    auto real = new_device_refresh_secret(platform::fill_random);
    ASSERT_TRUE(real);
    EXPECT_TRUE(is_well_formed_device_secret(*real));
    EXPECT_EQ(real->size(), 43u);

    auto failing = [](std::span<std::byte> out) -> util::Result<void> {
        out[0] = std::byte(1); // partly filled, then failed
        return util::fail(util::Error::io("failed to generate random bytes: no entropy"));
    };
    // A partly filled buffer must end as an error, not as a secret whose remaining bytes are
    // zeros.
    auto refused = new_device_refresh_secret(failing);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, AuthVaultErrorCode::RandomGenerationFailed);
}

TEST_F(SecretsTest, GetSetDeleteRoundTrip)
{
    EXPECT_EQ(got(m_vault->vault_get_secret("app_guest_one")), "absent");
    EXPECT_TRUE(m_vault->vault_delete_secret("app_guest_one"));
    // A single space is a value: only the empty text is refused, and a blank one comes back as it
    // is.
    EXPECT_TRUE(m_vault->vault_set_secret("app_guest_one", " "));
    EXPECT_EQ(got(m_vault->vault_get_secret("app_guest_one")), "\" \"");
    EXPECT_TRUE(m_vault->vault_delete_secret("app_guest_one"));
    EXPECT_EQ(got(m_vault->vault_get_secret("app_guest_one")), "absent");
    EXPECT_EQ(m_log.lines(), Lines{});
}

TEST_F(SecretsTest, RefusalsTouchNothing)
{
    EXPECT_EQ(m_vault->vault_get_secret("Access_token").error(), AuthVaultErrorCode::InvalidSecretKey);
    EXPECT_EQ(m_vault->vault_set_secret("bad key", "v").error(), AuthVaultErrorCode::InvalidSecretKey);
    EXPECT_EQ(m_vault->vault_delete_secret("app_guest_").error(), AuthVaultErrorCode::InvalidSecretKey);
    EXPECT_EQ(m_vault->vault_set_secret("access_token", "").error(), AuthVaultErrorCode::InvalidInput);
    // Zero calls show that the key and value rules are applied before the store is reached.
    EXPECT_EQ(m_store->calls(Op::Read) + m_store->calls(Op::Write) + m_store->calls(Op::Delete), 0);
    EXPECT_EQ(m_log.lines(), Lines{});
}

TEST_F(SecretsTest, FailedSetRestoresThePreviousValue)
{
    struct Case {
        const char* name;
        std::optional<std::string> previous;
        bool restore_fails;
    };
    for (const Case& c : {Case{"none before", std::nullopt, false}, Case{"value before", "before", false},
             Case{"none before, restore fails", std::nullopt, true}, Case{"value before, restore fails", "before", true}}) {
        make_vault();
        m_log.clear();
        if (c.previous)
            m_store->put(k_service, "app_guest_x", *c.previous);
        // after_change leaves "new-value" in the store before failing; without it the entry would
        // still hold the old value and the restore would prove nothing.
        m_store->script({.op = Op::Write, .code = AuthVaultErrorCode::ReadbackFailed, .message = "write said no",
            .after_change = true});
        // The restore writes when there was an old value and deletes when there was none, so the
        // second fault must name that operation. As a write fault it fires on the second write,
        // after the one above.
        if (c.restore_fails)
            m_store->script({.op = c.previous ? Op::Write : Op::Delete, .code = AuthVaultErrorCode::DeleteFailed,
                .message = "restore said no"});

        auto answer = m_vault->vault_set_secret("app_guest_x", "new-value");
        if (c.restore_fails) {
            // RollbackFailed hides the write's error, whose message is not logged either: the one
            // line is the restore's.
            EXPECT_EQ(answer.error(), AuthVaultErrorCode::RollbackFailed) << c.name;
            EXPECT_EQ(m_store->get(k_service, "app_guest_x"), "new-value") << c.name;
            EXPECT_EQ(m_log.lines(), Lines{"ERROR " + k_log + ": Authentication secret rollback failed: restore said no"}) << c.name;
        } else {
            // With the restore done, the write's own code is answered. c.previous is none where
            // nothing was stored, and the entry must then be absent again.
            EXPECT_EQ(answer.error(), AuthVaultErrorCode::ReadbackFailed) << c.name;
            EXPECT_EQ(m_store->get(k_service, "app_guest_x"), c.previous) << c.name;
            EXPECT_EQ(m_log.lines(), Lines{"WARN " + k_log + ": Authentication secret write unavailable: write said no"}) << c.name;
        }
    }
}

TEST_F(SecretsTest, StoreFailuresAreLoggedAndAnsweredByCode)
{
    m_store->script({.op = Op::Read, .code = AuthVaultErrorCode::CorruptCredentials, .message = "m1"});
    EXPECT_EQ(m_vault->vault_get_secret("access_token").error(), AuthVaultErrorCode::CorruptCredentials);
    // Setting starts with a read, so this fault stops it before the write; the zero writes below
    // confirm it.
    m_store->script({.op = Op::Read, .code = AuthVaultErrorCode::ReadFailed, .message = "m2"});
    EXPECT_EQ(m_vault->vault_set_secret("access_token", "v").error(), AuthVaultErrorCode::ReadFailed);
    m_store->script({.op = Op::Delete, .code = AuthVaultErrorCode::DeleteFailed, .message = "m3"});
    EXPECT_EQ(m_vault->vault_delete_secret("access_token").error(), AuthVaultErrorCode::DeleteFailed);
    EXPECT_EQ(m_store->calls(Op::Write), 0);
    EXPECT_EQ(m_log.lines(), (Lines{"WARN " + k_log + ": Authentication secret read unavailable: m1",
                                 "WARN " + k_log + ": Authentication secret read unavailable: m2",
                                 "WARN " + k_log + ": Authentication secret delete unavailable: m3"}));
}

TEST_F(SecretsTest, DeviceCommandsRefuseAStaleRevisionAndChangeNothing)
{
    // A tombstone carries a revision too, so 3 and 0 are stale here and 4 is current.
    m_store->put(k_service, "auth_credentials_v1", R"({"kind":"tombstone","version":1,"revision":4})");
    m_store->put(k_service, k_device, std::string(43, 'd'));
    EXPECT_EQ(answer_json(m_vault->vault_get_or_create_device_refresh_secret(3)), R"({"revision":4,"status":"conflict"})");
    EXPECT_EQ(answer_json(m_vault->vault_rotate_device_refresh_secret(0, std::string(43, 'd'))),
        R"({"revision":4,"status":"conflict"})");
    EXPECT_EQ(device(), std::string(43, 'd'));
    EXPECT_EQ(m_store->calls(Op::Write), 0);
    EXPECT_EQ(answer_json(m_vault->vault_get_or_create_device_refresh_secret(4)), std::string(43, 'd'));
}

TEST_F(SecretsTest, GetOrCreateCreatesOnceThenAnswersTheSameSecret)
{
    auto first = m_vault->vault_get_or_create_device_refresh_secret(0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 43u);
    EXPECT_TRUE(is_well_formed_device_secret(*first));
    EXPECT_EQ(answer_json(m_vault->vault_get_or_create_device_refresh_secret(0)), *first);
    // One random call for two commands: the second answer came from the store.
    EXPECT_EQ(m_random_calls, 1);
    EXPECT_EQ(device(), *first);
}

TEST_F(SecretsTest, StoredDeviceSecretShapes)
{
    std::string rejected(43, 'r');
    // Three characters: not blank, but too short for rotation.
    m_store->put(k_service, k_device, "abc");
    EXPECT_EQ(answer_json(m_vault->vault_get_or_create_device_refresh_secret(0)), "abc");
    EXPECT_EQ(answer_json(m_vault->vault_rotate_device_refresh_secret(0, rejected)),
        unavailable(AuthVaultErrorCode::CorruptCredentials));
    // Blank text is refused by both commands, and neither replaces it with a new secret.
    m_store->put(k_service, k_device, "   ");
    EXPECT_EQ(answer_json(m_vault->vault_get_or_create_device_refresh_secret(0)),
        unavailable(AuthVaultErrorCode::CorruptCredentials));
    EXPECT_EQ(answer_json(m_vault->vault_rotate_device_refresh_secret(0, rejected)),
        unavailable(AuthVaultErrorCode::CorruptCredentials));
    EXPECT_EQ(m_store->calls(Op::Write), 0);
}

TEST_F(SecretsTest, RotateRefusesAMalformedRejectedSecretBeforeReading)
{
    for (std::string rejected : {std::string(42, 'a'), std::string(129, 'a'), std::string(42, 'a') + "="}) {
        EXPECT_EQ(answer_json(m_vault->vault_rotate_device_refresh_secret(0, rejected)),
            unavailable(AuthVaultErrorCode::InvalidInput))
            << rejected;
    }
    // Only the bundle was read.
    EXPECT_EQ(m_store->calls(Op::Read), 3);
    // The rejection for a malformed argument is built without logging, so no line appears.
    EXPECT_EQ(m_log.lines(), Lines{});
}

TEST_F(SecretsTest, RotateReplacesOnlyTheRejectedSecret)
{
    std::string stored(43, 's');
    m_store->put(k_service, k_device, stored);
    // The rejected secret is not the stored one, so the stored one is answered and kept.
    EXPECT_EQ(answer_json(m_vault->vault_rotate_device_refresh_secret(0, std::string(43, 'o'))), stored);
    EXPECT_EQ(m_store->calls(Op::Write), 0);

    auto rotated = m_vault->vault_rotate_device_refresh_secret(0, stored);
    ASSERT_TRUE(rotated);
    EXPECT_NE(*rotated, stored);
    EXPECT_EQ(rotated->size(), 43u);
    EXPECT_EQ(answer_json(m_vault->vault_get_or_create_device_refresh_secret(0)), *rotated);

    make_vault();
    auto created = m_vault->vault_rotate_device_refresh_secret(0, stored);
    ASSERT_TRUE(created);
    EXPECT_EQ(device(), *created);
}

TEST_F(SecretsTest, RandomFailureIsRandomGenerationFailedAndWritesNothing)
{
    // Only the random source fails; the store works, so the absent entry shows that no write was
    // tried.
    make_vault(true);
    EXPECT_EQ(answer_json(m_vault->vault_get_or_create_device_refresh_secret(0)),
        unavailable(AuthVaultErrorCode::RandomGenerationFailed));
    EXPECT_EQ(answer_json(m_vault->vault_rotate_device_refresh_secret(0, std::string(43, 'r'))),
        unavailable(AuthVaultErrorCode::RandomGenerationFailed));
    EXPECT_EQ(m_store->calls(Op::Write), 0);
    EXPECT_EQ(device(), std::nullopt);
    auto line = "WARN " + k_log + ": Authentication credential vault unavailable: failed to generate random bytes: scripted";
    EXPECT_EQ(m_log.lines(), (Lines{line, line}));
}

TEST_F(SecretsTest, GetOrCreateFailures)
{
    // The write fails and the delete cleans up.
    m_store->script({.op = Op::Write, .key = k_device, .code = AuthVaultErrorCode::ReadbackFailed,
        .message = "write said no", .after_change = true});
    EXPECT_EQ(answer_json(m_vault->vault_get_or_create_device_refresh_secret(0)),
        unavailable(AuthVaultErrorCode::ReadbackFailed));
    EXPECT_EQ(device(), std::nullopt);

    // ... and the delete fails too.
    m_store->script({.op = Op::Write, .key = k_device, .code = AuthVaultErrorCode::ReadbackFailed,
        .message = "write said no", .after_change = true});
    // Faults are matched by operation, so the write and the delete fault each wait for their own
    // call.
    m_store->script({.op = Op::Delete, .key = k_device, .code = AuthVaultErrorCode::DeleteFailed, .message = "delete said no"});
    EXPECT_EQ(answer_json(m_vault->vault_get_or_create_device_refresh_secret(0)),
        unavailable(AuthVaultErrorCode::RollbackFailed));

    // The read after a good write finds nothing.
    make_vault();
    // make_vault keeps the log, and the failures above have written to it.
    m_log.clear();
    // Two equal answers because the command reads this key twice: the first makes it create a
    // secret, the second is the read-back. Naming the key keeps the bundle's read from using one
    // up.
    m_store->script(MemoryCredentialStore::read_answers(k_device, std::nullopt));
    m_store->script(MemoryCredentialStore::read_answers(k_device, std::nullopt));
    EXPECT_EQ(answer_json(m_vault->vault_get_or_create_device_refresh_secret(0)),
        unavailable(AuthVaultErrorCode::ReadbackFailed));
    EXPECT_TRUE(device()); // whatever the write left stays
    EXPECT_EQ(m_log.lines(), Lines{});
}

TEST_F(SecretsTest, RotateRestoresThePreviousSecretWhenTheNewOneIsNotReadBack)
{
    std::string stored(43, 's');
    struct Case {
        const char* name;
        MemoryCredentialStore::Fault fault;
        bool restore_fails;
        std::string answer;
        Lines log;
    };
    // In the first case the read-back is well formed but different, so the comparison with the
    // generated secret fails, and no line is logged because the store reported no error.
    const Case cases[] = {
        {"read-back differs",
            MemoryCredentialStore::read_answers(k_device, std::string(43, 'x')),
            false, unavailable(AuthVaultErrorCode::ReadbackFailed), {}},
        {"read-back fails", {.op = Op::Read, .key = k_device, .code = AuthVaultErrorCode::ReadFailed, .message = "read said no"},
            false, unavailable(AuthVaultErrorCode::ReadFailed),
            {"WARN " + k_log + ": Authentication credential vault unavailable: read said no"}},
        {"write fails", {.op = Op::Write, .key = k_device, .code = AuthVaultErrorCode::WriteFailed, .message = "write said no"},
            false, unavailable(AuthVaultErrorCode::WriteFailed),
            {"WARN " + k_log + ": Authentication credential vault unavailable: write said no"}},
        {"write fails, restore fails",
            {.op = Op::Write, .key = k_device, .code = AuthVaultErrorCode::WriteFailed, .message = "write said no",
                .after_change = true},
            true, unavailable(AuthVaultErrorCode::RollbackFailed),
            {"ERROR " + k_log + ": Device refresh secret rollback failed: restore said no"}},
    };
    for (const auto& c : cases) {
        make_vault();
        m_log.clear();
        m_store->put(k_service, k_device, stored);
        // The first read of the device secret is the one before the write.
        if (c.fault.op == Op::Read)
            m_store->script(MemoryCredentialStore::read_answers(k_device, stored));
        m_store->script(c.fault);
        // The second write of the key is the restore, so this fault waits behind the one that
        // fails the first write.
        if (c.restore_fails)
            m_store->script({.op = Op::Write, .key = k_device, .code = AuthVaultErrorCode::WriteFailed, .message = "restore said no"});

        EXPECT_EQ(answer_json(m_vault->vault_rotate_device_refresh_secret(0, stored)), c.answer) << c.name;
        // A failed restore leaves the new secret in place, since the failed write had already made
        // its change.
        if (!c.restore_fails)
            EXPECT_EQ(device(), stored) << c.name;
        else
            EXPECT_NE(device(), stored) << c.name;
        EXPECT_EQ(m_log.lines(), c.log) << c.name;
        // Nothing left over proves that each scripted step was reached; otherwise a case could
        // pass without its fault.
        EXPECT_EQ(m_store->pending_faults(), 0u) << c.name;
    }
}

} // namespace
} // namespace auth
