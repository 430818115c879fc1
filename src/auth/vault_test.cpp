/*
 * Checks the vault's read, write and clear functions against an in-memory store. The fixture gives
 * the store to the vault but keeps a pointer to it, so a test can plant entries, script faults and
 * count calls behind the vault's back. Results are compared as exact JSON, stored text and log
 * lines. A change names the revision it expects to find; a match stores the next revision, and a
 * mismatch is a conflict. The vault also remembers the highest revision it has seen, so tests that
 * need a clean start build a new vault.
 */
#include "auth/vault.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "auth/memory_credential_store.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/scratch_dir.h"

namespace auth {
namespace {

using records::AuthVaultErrorCode;
using Op = MemoryCredentialStore::Op;
using Lines = std::vector<std::string>;

// Selects which of the two changing operations a round of the rollback matrix runs.
enum class Change { Write, Clear };

constexpr const char* k_service = "app.halvets.desktop";
// 18446744073709551615, the one revision that has no successor.
constexpr std::uint64_t k_max = std::numeric_limits<std::uint64_t>::max();
const std::string k_log = "halvets_desktop_lib::auth_vault";

// Builds the exact stored text, key order included, because tests compare it as a string. A null
// refresh pointer gives a bare JSON null, not a quoted word. Nothing is escaped, so the arguments
// must not contain quotes or backslashes.
std::string credentials_text(std::uint64_t revision, const std::string& access, const char* refresh = nullptr)
{
    std::string refresh_json = refresh ? "\"" + std::string(refresh) + "\"" : "null";
    return R"({"kind":"credentials","version":1,"revision":)" + std::to_string(revision) + R"(,"accessToken":")"
        + access + R"(","refreshToken":)" + refresh_json + "}";
}

// A tombstone holds no tokens but keeps the revision, so numbering goes on after a logout instead
// of starting again.
std::string tombstone_text(std::uint64_t revision)
{
    return R"({"kind":"tombstone","version":1,"revision":)" + std::to_string(revision) + "}";
}

// An absent refresh token and an empty one are different inputs: the first is stored as null, the
// second is refused.
records::WriteAuthCredentialsInput write_input(std::uint64_t expected, std::string access = "access-1",
    std::optional<std::string> refresh = std::nullopt)
{
    return {std::move(access), std::move(refresh), expected, records::WriteAuthCredentialsReason::Login};
}

records::ClearAuthCredentialsInput clear_input(std::uint64_t expected)
{
    return {expected, records::ClearAuthCredentialsReason::ExplicitLogout};
}

std::string status_json(const records::AuthCredentialsStatus& status) { return records::to_json_text(status); }

// Errors pass through a JSON value and come out with their keys in alphabetical order (errorCode,
// revision, status), whereas status_json puts status first. The expected texts in the tests differ
// accordingly.
std::string outcome_json(const AuthVaultWriteOutcome& outcome)
{
    return outcome ? records::to_json_text(*outcome) : util::to_compact_json(records::to_json_value(outcome.error()));
}

// Returns fixed bytes, or fails, instead of the system generator.
platform::RandomFill fixed_random(bool fail = false)
{
    return [fail](std::span<std::byte> out) -> util::Result<void> {
        if (fail)
            return util::fail(util::Error::io("failed to generate random bytes: scripted"));
        // Byte i has the value i, so the text of the resulting device secret can be written down
        // in advance.
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = std::byte(i);
        return {};
    };
}

class VaultTest : public ::testing::Test {
protected:
    VaultTest() { make_vault(); }

    // Replaces both vault and store, so planted entries, scripted faults, call counts and the
    // highest revision seen all start afresh. Captured log lines stay until they are cleared. An
    // empty random source leaves the vault with its default one.
    void make_vault(platform::RandomFill random = {})
    {
        auto store = std::make_unique<MemoryCredentialStore>();
        // Taken before the move below, which empties the unique_ptr.
        m_store = store.get();
        m_vault = std::make_unique<AuthVault>(k_service, std::move(store), std::move(random));
    }

    // Looks into the store directly, without the vault's checks, and gives nullopt when there is
    // no entry.
    std::optional<std::string> bundle() const { return m_store->get(k_service, std::string(k_bundle_key)); }
    void put_bundle(const std::string& text) { m_store->put(k_service, std::string(k_bundle_key), text); }

    // Declared first, so capturing starts before the vault is built and ends after it is
    // destroyed.
    fake::LogCapture m_log;
    // Not owned: the store belongs to the vault, and make_vault renews both together.
    MemoryCredentialStore* m_store = nullptr;
    std::unique_ptr<AuthVault> m_vault;
};

TEST_F(VaultTest, FirstWriteOnAnEmptyStoreStoresRevisionOneWithANullRefreshToken)
{
    // An empty store counts as revision 0, which is what the first write has to name.
    EXPECT_EQ(status_json(read_auth_vault_state(*m_vault)), R"({"status":"missing","revision":0})");

    // The spaces around the token must survive: a token is checked for being blank but is not
    // trimmed.
    auto outcome = write_auth_credentials_bundle(*m_vault, write_input(0, " access-1 "));
    EXPECT_EQ(outcome_json(outcome), R"({"revision":1})");
    EXPECT_EQ(bundle(), credentials_text(1, " access-1 "));
    EXPECT_EQ(status_json(read_auth_vault_state(*m_vault)),
        R"({"status":"present","accessToken":" access-1 ","refreshToken":null,"revision":1})");
    EXPECT_EQ(m_vault->highest_revision(), 1u);
    EXPECT_EQ(m_log.lines(), Lines{});
}

TEST_F(VaultTest, StaleRevisionIsAConflictThatWritesAndLogsNothing)
{
    // The store is at revision 0 and the caller names 3, so the answer carries 0, the revision to
    // retry from.
    EXPECT_EQ(outcome_json(write_auth_credentials_bundle(*m_vault, write_input(3))), R"({"revision":0,"status":"conflict"})");
    EXPECT_EQ(outcome_json(clear_auth_credentials_bundle(*m_vault, clear_input(3))), R"({"revision":0,"status":"conflict"})");
    // The stale calls must be turned away before the store is changed, not undone afterwards.
    EXPECT_EQ(m_store->calls(Op::Write) + m_store->calls(Op::Delete), 0);
    EXPECT_EQ(m_log.lines(), Lines{});

    // Two writes naming the same revision: the second sees the first's.
    ASSERT_TRUE(write_auth_credentials_bundle(*m_vault, write_input(0)));
    EXPECT_EQ(outcome_json(write_auth_credentials_bundle(*m_vault, write_input(0))), R"({"revision":1,"status":"conflict"})");
}

TEST_F(VaultTest, ClearLeavesATombstoneRemovesOlderEntriesAndReplacesTheDeviceSecret)
{
    make_vault(fixed_random());
    ASSERT_TRUE(write_auth_credentials_bundle(*m_vault, write_input(0)));
    // Entries under separate keys, next to the bundle. No refresh_token is planted, so the
    // clean-up also meets a key that does not exist, and the empty log at the end shows that this
    // is no cause for a warning.
    m_store->put(k_service, "access_token", "old-access");
    m_store->put(k_service, "device_refresh_secret", "old-device-secret");

    // The clear names revision 1 and takes the next number for its tombstone, just as a write
    // would.
    EXPECT_EQ(outcome_json(clear_auth_credentials_bundle(*m_vault, clear_input(1))), R"({"revision":2})");
    EXPECT_EQ(bundle(), tombstone_text(2));
    EXPECT_EQ(m_store->get(k_service, "access_token"), std::nullopt);
    EXPECT_EQ(m_store->get(k_service, "refresh_token"), std::nullopt);
    // Bytes 0, 1, ..., 31.
    EXPECT_EQ(m_store->get(k_service, "device_refresh_secret"), "AAOUQcKWAjlOICtPVF3QEyQEBmHSUZHGCWpkAhzeDp3");
    // A tombstone reads as missing, like an empty store, but with its own revision instead of 0.
    EXPECT_EQ(status_json(read_auth_vault_state(*m_vault)), R"({"status":"missing","revision":2})");

    // A write continues from the tombstone.
    EXPECT_EQ(outcome_json(write_auth_credentials_bundle(*m_vault, write_input(2))), R"({"revision":3})");
    EXPECT_EQ(m_log.lines(), Lines{});
}

TEST_F(VaultTest, ClearOnAnEmptyStoreStoresATombstoneOfRevisionOne)
{
    EXPECT_EQ(outcome_json(clear_auth_credentials_bundle(*m_vault, clear_input(0))), R"({"revision":1})");
    EXPECT_EQ(bundle(), tombstone_text(1));
    // This vault uses the default random source, so only the form of the secret can be checked,
    // not its value.
    auto secret = m_store->get(k_service, "device_refresh_secret");
    ASSERT_TRUE(secret);
    EXPECT_TRUE(is_well_formed_device_secret(*secret));
    // 32 bytes are 256 bits. At 6 bits a character that takes 43 characters, with no padding.
    EXPECT_EQ(secret->size(), 43u);
}

TEST_F(VaultTest, ClearCleanupFailuresOnlyWarn)
{
    ASSERT_TRUE(write_auth_credentials_bundle(*m_vault, write_input(0)));
    m_store->put(k_service, "refresh_token", "old-refresh");
    // Fails the removal of one old key, to show that the rest of the clean-up still goes on.
    m_store->script({.op = Op::Delete, .key = "access_token", .code = AuthVaultErrorCode::DeleteFailed, .message = "no"});

    // The tombstone is already stored when the clean-up starts, so the logout counts as done
    // whatever happens to the older keys.
    EXPECT_EQ(outcome_json(clear_auth_credentials_bundle(*m_vault, clear_input(1))), R"({"revision":2})");
    EXPECT_EQ(m_store->get(k_service, "refresh_token"), std::nullopt);
    EXPECT_TRUE(m_store->get(k_service, "device_refresh_secret"));
    EXPECT_EQ(m_log.lines(), Lines{"WARN " + k_log + ": Authentication auxiliary credential cleanup deferred for key access_token: no"});
}

TEST_F(VaultTest, ClearWithAFailingRandomGeneratorWritesNoDeviceSecret)
{
    make_vault(fixed_random(true));
    m_store->put(k_service, "device_refresh_secret", "previous-device-secret");

    // The failure affects only the new device secret; the tombstone is stored and the clear
    // succeeds.
    EXPECT_EQ(outcome_json(clear_auth_credentials_bundle(*m_vault, clear_input(0))), R"({"revision":1})");
    // Without new bytes the old secret has to stay as it was, neither deleted nor half replaced.
    EXPECT_EQ(m_store->get(k_service, "device_refresh_secret"), "previous-device-secret");
    EXPECT_EQ(m_log.lines(), Lines{"WARN " + k_log
                                  + ": Authentication device bootstrap rotation deferred: failed to generate random bytes: scripted"});
}

TEST_F(VaultTest, LegacyEntryReadsAsCredentialsAndIsReplacedByTheTaggedForm)
{
    // One entry has no kind at all. The other has a kind that is neither credentials nor tombstone
    // and lacks a refresh token, which then reads as null.
    for (const char* legacy : {R"({"version":1,"revision":5,"accessToken":"legacy-access","refreshToken":null})",
             R"({"kind":"deleted","version":1,"revision":5,"accessToken":"legacy-access"})"}) {
        // The round ends at revision 6. The same vault would take the next entry, at revision 5,
        // for a regression, so each form gets a new one.
        make_vault();
        put_bundle(legacy);
        EXPECT_EQ(status_json(read_auth_vault_state(*m_vault)),
            R"({"status":"present","accessToken":"legacy-access","refreshToken":null,"revision":5})")
            << legacy;
        EXPECT_EQ(outcome_json(write_auth_credentials_bundle(*m_vault, write_input(5))), R"({"revision":6})") << legacy;
        // The new text carries the kind tag and continues from the legacy revision, 5 to 6.
        EXPECT_EQ(bundle(), credentials_text(6, "access-1")) << legacy;
    }
}

TEST_F(VaultTest, InvalidBundleIsCorruptAndNeverOverwritten)
{
    // Each entry is well-formed JSON with one thing wrong: an unsupported version, revision 0, a
    // blank access token, an empty refresh token, or a tombstone at revision 0.
    const char* cases[] = {
        R"({"kind":"credentials","version":2,"revision":1,"accessToken":"a","refreshToken":null})",
        R"({"kind":"credentials","version":1,"revision":0,"accessToken":"a","refreshToken":null})",
        R"({"kind":"credentials","version":1,"revision":1,"accessToken":"  ","refreshToken":null})",
        R"({"kind":"credentials","version":1,"revision":1,"accessToken":"a","refreshToken":""})",
        R"({"kind":"tombstone","version":1,"revision":0})",
    };
    for (const char* text : cases) {
        make_vault();
        put_bundle(text);
        m_log.clear();
        EXPECT_EQ(status_json(read_auth_vault_state(*m_vault)),
            R"({"status":"unavailable","revision":0,"errorCode":"CORRUPT_CREDENTIALS"})")
            << text;
        // The input is valid and names the revision reported, so only the state of the entry can
        // be the reason for the refusal.
        EXPECT_EQ(outcome_json(write_auth_credentials_bundle(*m_vault, write_input(0))),
            R"({"errorCode":"CORRUPT_CREDENTIALS","revision":0,"status":"unavailable"})")
            << text;
        EXPECT_EQ(outcome_json(clear_auth_credentials_bundle(*m_vault, clear_input(0))),
            R"({"errorCode":"CORRUPT_CREDENTIALS","revision":0,"status":"unavailable"})")
            << text;
        EXPECT_EQ(bundle(), text);
        // Neither changing call may touch the store, since overwriting would destroy an entry that
        // could not be understood.
        EXPECT_EQ(m_store->calls(Op::Write) + m_store->calls(Op::Delete), 0) << text;
        auto warning = "WARN " + k_log + ": Authentication credential vault unavailable: the stored authentication vault state is invalid";
        // One warning for each of the three calls above: the read, the write and the clear.
        EXPECT_EQ(m_log.lines(), (Lines{warning, warning, warning})) << text;
    }
}

TEST_F(VaultTest, ReadsOnAScheduleWarnOnlyWhenTheVaultTurnsUnavailable)
{
    // Carries the outcome of earlier reads from one call to the next, so the same object has to be
    // used for the whole series.
    VaultReadsOnSchedule reads;
    put_bundle("not-json-1");
    m_log.clear();
    // Three failing reads in a row give one warning, for the change to unavailable.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(status_json(reads.read(*m_vault)), R"({"status":"unavailable","revision":0,"errorCode":"CORRUPT_CREDENTIALS"})");
    EXPECT_EQ(m_log.lines().size(), 1u);
    put_bundle(credentials_text(1, "access-1"));
    // A good read ends the unavailable spell, so the next failure is news again.
    EXPECT_EQ(status_json(reads.read(*m_vault)), R"({"status":"present","accessToken":"access-1","refreshToken":null,"revision":1})");
    // Revision 0 is invalid for a tombstone, so the vault turns unavailable a second time. Two
    // more reads add one warning, which makes two in all.
    put_bundle(tombstone_text(0));
    reads.read(*m_vault);
    reads.read(*m_vault);
    EXPECT_EQ(m_log.lines().size(), 2u);
}

TEST_F(VaultTest, UndecodableEntryNamesBothReadersAndQuotesNoToken)
{
    put_bundle("secret-token-not-json");
    EXPECT_EQ(status_json(read_auth_vault_state(*m_vault)),
        R"({"status":"unavailable","revision":0,"errorCode":"CORRUPT_CREDENTIALS"})");
    auto lines = m_log.lines();
    ASSERT_EQ(lines.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // What follows the prefix is the decoder's own wording, which is not pinned down.
    EXPECT_EQ(lines[0].rfind("WARN " + k_log + ": Authentication credential vault unavailable: failed to decode authentication vault state: ", 0), 0u)
        << lines[0];
    // The entry is tried in the tagged form and then in the legacy form, and the warning has to
    // give the reason of both.
    EXPECT_NE(lines[0].find("; legacy decode failed: "), std::string::npos) << lines[0];
    // Decoder messages can quote their input, and here the input stands for a token that must not
    // reach the log.
    EXPECT_EQ(lines[0].find("secret-token"), std::string::npos) << lines[0];
}

TEST_F(VaultTest, EntryPutBackBelowTheHighWaterMarkRegressesUntilRestart)
{
    ASSERT_TRUE(write_auth_credentials_bundle(*m_vault, write_input(0)));
    // The first write stored revision 1; these eight name 1 to 8 and store 2 to 9, so the vault
    // has seen 9.
    for (std::uint64_t expected = 1; expected < 9; ++expected)
        ASSERT_TRUE(write_auth_credentials_bundle(*m_vault, write_input(expected)));
    put_bundle(credentials_text(4, "older-access"));
    m_log.clear();

    // Revision 4 is below 9, so the entry is refused although it is valid in itself. The answer
    // reports 9, the highest seen, not the 4 that is stored.
    EXPECT_EQ(status_json(read_auth_vault_state(*m_vault)),
        R"({"status":"unavailable","revision":9,"errorCode":"REVISION_REGRESSED"})");
    EXPECT_EQ(outcome_json(write_auth_credentials_bundle(*m_vault, write_input(9))),
        R"({"errorCode":"REVISION_REGRESSED","revision":9,"status":"unavailable"})");
    // Naming the stored revision 4 does not help, so the regression is found before the revisions
    // are compared for a conflict.
    EXPECT_EQ(outcome_json(clear_auth_credentials_bundle(*m_vault, clear_input(4))),
        R"({"errorCode":"REVISION_REGRESSED","revision":9,"status":"unavailable"})");
    EXPECT_EQ(bundle(), credentials_text(4, "older-access"));
    auto warning = "WARN " + k_log + ": Authentication credential vault unavailable: stored authentication vault revision regressed";
    EXPECT_EQ(m_log.lines(), (Lines{warning, warning, warning}));

    // A new process learns the stored revision again.
    auto entries = m_store->entries();
    // The entries were copied out first, because this call destroys the old store with its vault.
    make_vault();
    for (const auto& [address, text] : entries)
        m_store->put(address.first, address.second, text);
    // The highest revision seen lives in memory only. The new vault starts without one and accepts
    // revision 4.
    EXPECT_EQ(status_json(read_auth_vault_state(*m_vault)),
        R"({"status":"present","accessToken":"older-access","refreshToken":null,"revision":4})");
}

TEST_F(VaultTest, InputChecksComeAfterTheConflictCheckAndWriteNothing)
{
    struct Case {
        records::WriteAuthCredentialsInput input;
        const char* answer;
    };
    // The store is empty, so a change must name revision 0 to get as far as the input checks. The
    // no-break space shows that blank means more than ASCII spaces. The last two cases name the
    // largest revision: they are conflicts even when the token is empty, and no overflow is
    // reported.
    const Case cases[] = {
        {write_input(0, ""), R"({"errorCode":"INVALID_INPUT","revision":0,"status":"unavailable"})"},
        {write_input(0, " \t\u00a0"), R"({"errorCode":"INVALID_INPUT","revision":0,"status":"unavailable"})"},
        {write_input(0, "a", " "), R"({"errorCode":"INVALID_INPUT","revision":0,"status":"unavailable"})"},
        {write_input(0, "a", ""), R"({"errorCode":"INVALID_INPUT","revision":0,"status":"unavailable"})"},
        {write_input(k_max, ""), R"({"revision":0,"status":"conflict"})"},
        {write_input(k_max), R"({"revision":0,"status":"conflict"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome_json(write_auth_credentials_bundle(*m_vault, c.input)), c.answer) << c.input.access_token;
    }
    // No case stores anything, so each one meets the same empty store and their order does not
    // matter.
    EXPECT_EQ(m_store->calls(Op::Write), 0);
    EXPECT_EQ(m_log.lines(), Lines{});
}

TEST_F(VaultTest, TheLargestRevisionOverflowsOnlyWhenItIsTheStoredOne)
{
    // Planted directly, since no test could count up to this revision.
    put_bundle(tombstone_text(k_max));
    // The named revision matches, so the conflict check passes and the step to the next number is
    // what fails. Plain unsigned arithmetic would wrap to 0, which is below any stored revision.
    EXPECT_EQ(outcome_json(write_auth_credentials_bundle(*m_vault, write_input(k_max))),
        R"({"errorCode":"REVISION_OVERFLOW","revision":18446744073709551615,"status":"unavailable"})");
    EXPECT_EQ(outcome_json(clear_auth_credentials_bundle(*m_vault, clear_input(k_max))),
        R"({"errorCode":"REVISION_OVERFLOW","revision":18446744073709551615,"status":"unavailable"})");
    EXPECT_EQ(bundle(), tombstone_text(k_max));
    EXPECT_EQ(m_log.lines(), Lines{});
}

TEST_F(VaultTest, StoreReadFailureIsUnavailableAtTheHighWaterMark)
{
    // Raises the highest revision seen to 1, so the failed read below can be told apart from one
    // on a new vault, which would report 0.
    ASSERT_TRUE(write_auth_credentials_bundle(*m_vault, write_input(0)));
    m_store->script({.op = Op::Read, .code = AuthVaultErrorCode::ReadFailed, .message = "failed to read credential entry for key auth_credentials_v1: gone"});
    EXPECT_EQ(status_json(read_auth_vault_state(*m_vault)),
        R"({"status":"unavailable","revision":1,"errorCode":"READ_FAILED"})");
    EXPECT_EQ(m_log.lines(), Lines{"WARN " + k_log
                                  + ": Authentication credential vault unavailable: failed to read credential entry for key auth_credentials_v1: gone"});
}

// {write, clear} x {no prior entry, prior entry} x {write fails, read-back
// fails} x {restore ok, restore fails}.
TEST_F(VaultTest, RollbackMatrix)
{
    // Has a refresh token, unlike the text a write stores here, so a restore that dropped part of
    // the entry would show.
    const std::string prior = credentials_text(1, "prior-access", "prior-refresh");
    // Two choices at four levels make 16 rounds.
    for (Change change : {Change::Write, Change::Clear}) {
        for (bool has_prior : {false, true}) {
            for (bool readback : {false, true}) {
                for (bool restore_ok : {true, false}) {
                    std::string label = std::string(change == Change::Write ? "write" : "clear")
                        + (has_prior ? " prior" : " empty") + (readback ? " readback" : " write-fails")
                        + (restore_ok ? " restore-ok" : " restore-fails");
                    // A new vault for each round, so no fault, entry or highest revision carries
                    // over from the round before.
                    make_vault(fixed_random());
                    if (has_prior)
                        put_bundle(prior);
                    std::uint64_t expected = has_prior ? 1 : 0;
                    // Bring the high-water mark up to the prior entry, as a page would.
                    read_auth_vault_state(*m_vault);
                    // Drops whatever earlier rounds logged, so that exactly one line can be
                    // expected at the end.
                    m_log.clear();

                    auto code = readback ? AuthVaultErrorCode::ReadbackFailed : AuthVaultErrorCode::WriteFailed;
                    // With after_change set, the new text reaches the store before the error is
                    // returned; otherwise the store stays as it was. The vault has to undo the
                    // change in the first case and may not assume which case it is in.
                    m_store->script({.op = Op::Write, .key = "auth_credentials_v1", .code = code,
                        .message = "store said no", .after_change = readback});
                    if (!restore_ok) {
                        // Putting back a prior entry is a write, and going back to no entry is a
                        // delete, so the second fault goes on whichever the restore uses. With a
                        // prior entry both faults are writes: the first hits the change, the
                        // second the restore.
                        m_store->script({.op = has_prior ? Op::Write : Op::Delete, .key = "auth_credentials_v1",
                            .code = has_prior ? AuthVaultErrorCode::WriteFailed : AuthVaultErrorCode::DeleteFailed,
                            .message = "restore said no"});
                    }

                    auto outcome = change == Change::Write ? write_auth_credentials_bundle(*m_vault, write_input(expected))
                                                           : clear_auth_credentials_bundle(*m_vault, clear_input(expected));
                    std::string revision = std::to_string(expected);
                    // After a good restore the caller gets the code of the original failure. After
                    // a failed one ROLLBACK_FAILED takes its place, because the content of the
                    // store is then uncertain.
                    std::string answer = restore_ok
                        ? R"({"errorCode":")" + std::string(records::enum_name(code)) + R"(","revision":)" + revision + R"(,"status":"unavailable"})"
                        : R"({"errorCode":"ROLLBACK_FAILED","revision":)" + revision + R"(,"status":"unavailable"})";
                    EXPECT_EQ(outcome_json(outcome), answer) << label;
                    // A failed change must not raise the highest revision. If it did, the restored
                    // prior entry would read as regressed from then on.
                    EXPECT_EQ(m_vault->highest_revision(), expected) << label;
                    // No fault left over proves that the restore was really attempted, and not
                    // just reported as failed.
                    EXPECT_EQ(m_store->pending_faults(), 0u) << label;

                    // What the store holds: the prior entry (or none) after a
                    // restore; after a failed restore, what the failed write left.
                    std::optional<std::string> left;
                    // When the write itself failed, nothing was changed, so the prior state is
                    // there even if the restore fails. Only a failed read-back with a failed
                    // restore leaves the new text: with a prior entry at revision 1, a write
                    // leaves revision 2 with access-1.
                    if (restore_ok || !readback)
                        left = has_prior ? std::optional(prior) : std::nullopt;
                    else
                        left = change == Change::Write ? credentials_text(expected + 1, "access-1")
                                                       : tombstone_text(expected + 1);
                    EXPECT_EQ(bundle(), left) << label;
                    // A failed bundle write never goes on to the clean-up.
                    EXPECT_EQ(m_store->get(k_service, "device_refresh_secret"), std::nullopt) << label;

                    std::string line;
                    // One line for each round. A good restore warns with the first failure's
                    // message; a failed one is an error with the restore's message, and only the
                    // clear's wording names the key.
                    if (restore_ok)
                        line = "WARN " + k_log + ": Authentication credential vault unavailable: store said no";
                    else if (change == Change::Write)
                        line = "ERROR " + k_log + ": Authentication credential rollback failed: restore said no";
                    else
                        line = "ERROR " + k_log + ": Authentication credential rollback failed for key auth_credentials_v1: restore said no";
                    EXPECT_EQ(m_log.lines(), Lines{line}) << label;
                }
            }
        }
    }
}

TEST_F(VaultTest, AnExceptionInsideAnOperationPoisonsBothLocksForGood)
{
    // The child's log folder goes to a folder of this test, which the child
    // must leave empty: it ends through exit, which runs no destructor.
    fixtures::ScratchDir child_temp;
    // The operation lock is process-wide: poison it in a child process only.
    EXPECT_EXIT(
        {
            class ThrowingStore final : public CredentialBackend {
            protected:
                VaultResult<std::optional<std::string>> read_entry_impl(std::string_view, std::string_view) override
                {
                    // Leaves the vault by exception while its locks are held, which is what marks
                    // them as poisoned.
                    throw std::runtime_error("store exploded");
                }
                VaultResult<void> write_entry_impl(std::string_view, std::string_view, std::string_view) override { return {}; }
                VaultResult<void> delete_entry_impl(std::string_view, std::string_view) override { return {}; }
            };
            bool as_expected = false;
            {
                fake::LogCapture log(child_temp.path());
                AuthVault vault(k_service, std::make_unique<ThrowingStore>());
                try {
                    // The first call poisons the locks but finds them clean, so it adds nothing to
                    // the expected lines.
                    read_auth_vault_state(vault);
                } catch (const std::runtime_error&) {
                }
                Lines expected;
                for (int i = 0; i < 2; ++i) {
                    // The store throws again on each of these calls, so reaching it at all shows
                    // that a poisoned lock is still taken and does not block.
                    try {
                        read_auth_vault_state(vault);
                    } catch (const std::runtime_error&) {
                    }
                    // The order of the two lines follows the order of locking: the process-wide
                    // operation lock first, then the vault's own.
                    expected.push_back("ERROR " + k_log + ": Recovering a poisoned authentication vault operation lock");
                    expected.push_back("ERROR " + k_log + ": Recovering a poisoned authentication vault lock");
                }
                as_expected = log.lines() == expected;
            }
            std::exit(as_expected ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // The child's inner block closes before it exits, so the log capture has been destroyed by
    // then and must have removed what it put here.
    EXPECT_TRUE(std::filesystem::is_empty(child_temp.path()));
}

} // namespace
} // namespace auth
