#include "auth/auth_commands.h"

#include <gtest/gtest.h>

#include "auth/dev_credential_file_store.h"
#include "auth/memory_credential_store.h"
#include "auth/vault.h"
#include "shell/headless/headless_shell.h"
#include "tests/fixtures/log_capture.h"

namespace auth {
namespace {

namespace fs = std::filesystem;
using records::AuthVaultErrorCode;
using Lines = std::vector<std::string>;

constexpr const char* k_service = "app.halvets.desktop";
const std::string k_log = "halvets_desktop_lib::auth_vault";

class AuthCommandsTest : public ::testing::Test {
protected:
    AuthCommandsTest() : m_shell(shell::AppFolders{}), m_dispatcher(m_shell, k_auth_commands, m_pools)
    {
        m_shell.set_invoke_handler([this](shell::InvokeRequest& request) { return m_dispatcher.handle(request); });
        auto store = std::make_unique<MemoryCredentialStore>();
        m_store = store.get();
        m_shell.manage(std::make_shared<AuthVault>(k_service, std::move(store)));
    }

    // "ok <json>" or "err <json>".
    std::string call(const std::string& command, util::Json args = util::Json::object(), std::string window = "main")
    {
        auto answer = m_shell.invoke(std::move(window), command, std::move(args));
        m_shell.run_pending();
        auto got = answer.get();
        return (got.ok ? "ok " : "err ") + got.json;
    }

    std::vector<std::string> events() const
    {
        std::vector<std::string> out;
        for (const auto& e : m_shell.emitted())
            out.push_back((e.label ? *e.label : "*") + " " + e.event + " " + e.payload);
        return out;
    }

    fake::LogCapture m_log;
    shell::HeadlessShell m_shell;
    dispatch::Pools m_pools;
    dispatch::Dispatcher m_dispatcher;
    MemoryCredentialStore* m_store = nullptr;
};

TEST_F(AuthCommandsTest, VerifiedChangesAreAnnouncedToEveryWindow)
{
    EXPECT_EQ(call("read_auth_credentials"), R"(ok {"status":"missing","revision":0})");
    EXPECT_EQ(call("write_auth_credentials",
                  {{"input", {{"accessToken", "a1"}, {"expectedRevision", 0}, {"reason", "login"}}}}, "workspace-1"),
        R"(ok {"revision":1})");
    EXPECT_EQ(call("clear_auth_credentials",
                  {{"input", {{"expectedRevision", 1}, {"reason", "trustedInvalidation"}}}}, "settings"),
        R"(ok {"revision":2})");
    EXPECT_EQ(events(), (Lines{
        R"(* desktop-auth-credentials-changed {"kind":"changed","revision":1,"reason":"login","origin":"workspace-1"})",
        R"(* desktop-auth-credentials-changed {"kind":"cleared","revision":2,"reason":"trustedInvalidation","origin":"settings"})",
    }));
}

TEST_F(AuthCommandsTest, RejectionsAreStructuredAndAnnounceNothing)
{
    EXPECT_EQ(call("write_auth_credentials",
                  {{"input", {{"accessToken", "a1"}, {"expectedRevision", 4}, {"reason", "refresh"}}}}),
        R"(err {"revision":0,"status":"conflict"})");
    EXPECT_EQ(call("write_auth_credentials",
                  {{"input", {{"accessToken", " "}, {"expectedRevision", 0}, {"reason", "refresh"}}}}),
        R"(err {"errorCode":"INVALID_INPUT","revision":0,"status":"unavailable"})");
    m_store->script({.op = MemoryCredentialStore::Op::Read, .code = AuthVaultErrorCode::ReadFailed, .message = "m"});
    EXPECT_EQ(call("clear_auth_credentials", {{"input", {{"expectedRevision", 0}, {"reason", "userReset"}}}}),
        R"(err {"errorCode":"READ_FAILED","revision":0,"status":"unavailable"})");
    EXPECT_EQ(call("get_or_create_device_refresh_secret", {{"input", {{"expectedRevision", 2}}}}),
        R"(err {"revision":0,"status":"conflict"})");
    EXPECT_EQ(call("rotate_device_refresh_secret", {{"input", {{"expectedRevision", 0}, {"rejectedSecret", "short"}}}}),
        R"(err {"errorCode":"INVALID_INPUT","revision":0,"status":"unavailable"})");
    // A bad argument stops the command before the vault is touched.
    EXPECT_EQ(call("clear_auth_credentials", {{"input", {{"expectedRevision", 5}}}}),
        "err \"invalid args `input` for command `clear_auth_credentials`: missing field `reason`\"");
    EXPECT_EQ(events(), Lines{});
}

TEST_F(AuthCommandsTest, SecretCommands)
{
    struct Case {
        const char* command;
        util::Json args;
        const char* answer;
    };
    const Case cases[] = {
        {"get_auth_secret", {{"key", "app_guest_a"}}, "ok null"},
        {"delete_auth_secret", {{"key", "app_guest_a"}}, "ok null"},
        {"set_auth_secret", {{"key", "app_guest_a"}, {"value", "s3"}}, "ok null"},
        {"get_auth_secret", {{"key", "app_guest_a"}}, R"(ok "s3")"},
        {"set_auth_secret", {{"key", "app_guest_a"}, {"value", ""}}, R"x(err "Credential vault unavailable (INVALID_INPUT)")x"},
        {"get_auth_secret", {{"key", "ACCESS_TOKEN"}}, R"x(err "Credential vault unavailable (INVALID_SECRET_KEY)")x"},
        {"delete_auth_secret", {{"key", "app_guest_a"}}, "ok null"},
        {"get_auth_secret", {{"key", "app_guest_a"}}, "ok null"},
        {"get_auth_secret", util::Json::object(), "err \"invalid args `key` for command `get_auth_secret`: command get_auth_secret missing required key key\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call(c.command, c.args), c.answer) << c.command << " " << c.args.dump();
}

TEST_F(AuthCommandsTest, DeviceSecretCommandsAnswerTheSecretAsAString)
{
    auto created = call("get_or_create_device_refresh_secret", {{"input", {{"expectedRevision", 0}}}});
    ASSERT_EQ(created.size(), std::string("ok \"\"").size() + 43) << created;
    EXPECT_EQ(call("get_or_create_device_refresh_secret", {{"input", {{"expectedRevision", 0}}}}), created);
    auto secret = created.substr(4, 43);
    auto rotated = call("rotate_device_refresh_secret", {{"input", {{"expectedRevision", 0}, {"rejectedSecret", secret}}}});
    EXPECT_EQ(rotated.size(), created.size());
    EXPECT_NE(rotated, created);
}

TEST_F(AuthCommandsTest, MissingVaultIsTheShellsMissingStateError)
{
    shell::HeadlessShell bare(shell::AppFolders{});
    dispatch::Dispatcher dispatcher(bare, k_auth_commands, m_pools);
    bare.set_invoke_handler([&](shell::InvokeRequest& r) { return dispatcher.handle(r); });
    auto answer = bare.invoke("main", "read_auth_credentials");
    bare.run_pending();
    auto got = answer.get();
    EXPECT_FALSE(got.ok);
    EXPECT_NE(got.json.find("vault"), std::string::npos) << got.json;
}

// ---------------------------------------------------------------------------
// Opening

class OpenAuthVaultTest : public ::testing::Test {
protected:
    // A native store that reports `persistence`, counting its makings.
    BackendFactory native(Persistence persistence)
    {
        return [this, persistence] {
            ++m_native_made;
            auto store = std::make_unique<MemoryCredentialStore>();
            store->set_persistence(persistence);
            return store;
        };
    }

    fake::LogCapture m_log;
    int m_native_made = 0;
};

TEST_F(OpenAuthVaultTest, DevelopmentIdentifiersUseTheCredentialFile)
{
    for (std::string identifier : {"app.halvets.desktop.dev", ".dev"}) {
        m_log.clear();
        auto vault = open_auth_vault(identifier, "/data/folder", native({}));
        ASSERT_TRUE(vault) << identifier;
        EXPECT_EQ((*vault)->service(), identifier);
        EXPECT_EQ(m_log.lines(), Lines{"INFO " + k_log + ": Halvets Dev credential vault initialized (backend=file, service="
                                      + identifier + ", path=/data/folder/dev-credentials.json)"});
    }
    EXPECT_EQ(m_native_made, 0);

    m_log.clear();
    auto no_folder = open_auth_vault("app.halvets.desktop.dev", "", native({}));
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error(), AuthVaultErrorCode::OpenFailed);
    EXPECT_EQ(m_log.lines(), Lines{});
}

TEST_F(OpenAuthVaultTest, ProductionIdentifiersNeedAPersistentNativeStore)
{
    auto vault = open_auth_vault("app.halvets.desktop.DEV", "/data", native({}));
    ASSERT_TRUE(vault);
    EXPECT_EQ(m_native_made, 1);
    EXPECT_EQ(m_log.lines(), Lines{"INFO " + k_log
                                  + ": Persistent authentication credential vault initialized (backend=secret-service, service=app.halvets.desktop.DEV)"});

    m_log.clear();
    auto session_only = open_auth_vault(k_service, "/data", native({false, "only the session collection"}));
    ASSERT_FALSE(session_only);
    EXPECT_EQ(session_only.error(), AuthVaultErrorCode::BackendNotPersistent);
    EXPECT_EQ(m_log.lines(), Lines{"ERROR " + k_log
                                  + ": Authentication credential backend is unavailable (backend=secret-service, service=app.halvets.desktop): only the session collection"});

    m_log.clear();
    for (std::string blank : {"", " \t", "\u3000"}) {
        auto refused = open_auth_vault(blank, "/data", native({}));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), AuthVaultErrorCode::InvalidService);
    }
    EXPECT_EQ(m_log.lines(), Lines{});
}

} // namespace
} // namespace auth
