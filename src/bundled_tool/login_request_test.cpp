/*
 * Tests the lookup of the tool's configuration folder, the normalising of codes, the match rule,
 * and both commands through a dispatcher on a headless shell. The fixture points the environment
 * at a temporary folder, where the tests write the request file and the code under test then finds
 * it. Since the environment belongs to the whole process, the fixture saves it before a test and
 * puts it back afterwards.
 */
#include "bundled_tool/login_request.h"

#include <stdlib.h>

#include <fstream>

#include <gtest/gtest.h>

#include "bundled_tool/sign_in_commands.h"
#include "platform/environment.h"
#include "shell/headless/headless_shell.h"

namespace bundled_tool {
namespace {

namespace fs = std::filesystem;
using util::Json;

// The order is that of set_env's four values and of the rows in ConfigFolderRules, so the three
// must change together.
constexpr const char* k_env_names[] = {"APPDATA", "XDG_CONFIG_HOME", "HOME", "USERPROFILE"};

class LoginRequestTest : public ::testing::Test {
protected:
    LoginRequestTest()
    {
        // mkdtemp replaces the six X characters in the buffer it is given, so the string must be
        // writable and holds the real folder name afterwards.
        std::string pattern = (fs::temp_directory_path() / "login-request.XXXXXX").string();
        if (::mkdtemp(pattern.data()))
            m_root = pattern;
        // Only variables that are set get an entry, which keeps an unset variable apart from an
        // empty one when they are restored.
        for (const char* name : k_env_names) {
            if (auto value = platform::environment::get(name))
                m_saved.emplace_back(name, *value);
        }
        // The temporary strings behind these pointers live until the end of the whole statement,
        // so they outlast the call.
        set_env({(m_root / "appdata").string().c_str(), (m_root / "config").string().c_str(),
            (m_root / "home").string().c_str(), nullptr});
    }

    ~LoginRequestTest() override
    {
        // All four are unset first, because a variable that was unset before the test has no entry
        // in m_saved.
        for (const char* name : k_env_names)
            platform::environment::unset(name);
        for (const auto& [name, value] : m_saved)
            platform::environment::set(name.c_str(), value.c_str());
        // Without the error_code a failed removal could throw, and an exception leaving a
        // destructor ends the process.
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }

    // APPDATA, XDG_CONFIG_HOME, HOME and USERPROFILE; null unsets.
    static void set_env(std::array<const char*, 4> values)
    {
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (values[i])
                platform::environment::set(k_env_names[i], values[i]);
            else
                platform::environment::unset(k_env_names[i]);
        }
    }

    // Under the constructor's settings this is where cli_config_dir leads, because a non-empty
    // APPDATA is its first choice.
    fs::path request_file() const { return m_root / "appdata" / "halvets" / std::string(k_login_request_file_name); }

    void write_request(const std::string& text) const
    {
        fs::create_directories(request_file().parent_path());
        std::ofstream(request_file()) << text;
    }

    // The code is pasted in without JSON escaping, so it must not contain quotes or backslashes.
    static std::string request(const std::string& code, std::uint64_t expires)
    {
        return R"({"userCode":")" + code + R"(","expiresAtMs":)" + std::to_string(expires) + "}";
    }

    fs::path m_root;
    std::vector<std::pair<std::string, std::string>> m_saved;
};

TEST_F(LoginRequestTest, ConfigFolderRules)
{
    struct Case {
        std::array<const char*, 4> env; // APPDATA, XDG_CONFIG_HOME, HOME, USERPROFILE
        std::optional<fs::path> folder;
    };
    // A non-empty APPDATA wins, even a relative one. Next comes XDG_CONFIG_HOME, but only when
    // absolute: "x" is passed over in favour of HOME. Then a non-empty HOME is used with .config
    // added, and it may be relative. USERPROFILE alone gives no folder.
    const Case cases[] = {
        {{"/a", "/x", "/h", "/u"}, fs::path("/a/halvets")},
        {{"rel", nullptr, nullptr, nullptr}, fs::path("rel/halvets")},
        {{"", "/x", "/h", nullptr}, fs::path("/x/halvets")},
        {{nullptr, "/x", "", nullptr}, fs::path("/x/halvets")},
        {{nullptr, "x", "/h", nullptr}, fs::path("/h/.config/halvets")},
        {{nullptr, "", "/h", nullptr}, fs::path("/h/.config/halvets")},
        {{nullptr, nullptr, "h", nullptr}, fs::path("h/.config/halvets")},
        {{"", nullptr, nullptr, "/u"}, std::nullopt},
        {{nullptr, nullptr, "", "/u"}, std::nullopt},
        {{nullptr, "x", nullptr, nullptr}, std::nullopt},
    };
    for (const auto& c : cases) {
        set_env(c.env);
        auto describe = [&c] {
            std::string out;
            // A null pointer must not reach std::string's constructor, so an unset variable is
            // spelled out.
            for (auto* v : c.env)
                out += std::string(v ? v : "(unset)") + " ";
            return out;
        };
        EXPECT_EQ(cli_config_dir(), c.folder) << describe();
    }
}

TEST(NormalizeUserCodeTest, KeepsAsciiLettersAndDigitsUpperCased)
{
    struct Case {
        const char* given;
        const char* normalized;
    };
    // Bytes outside ASCII are dropped and their neighbours kept. Some literals are split in two
    // because a hex escape takes in every hex digit that follows: "\xa9abc" would be read as one
    // oversized escape.
    const Case cases[] = {
        {"WDJB-MJHT", "WDJBMJHT"},
        {"wdjb-mjht", "WDJBMJHT"},
        {" a b\tc.1_2 ", "ABC12"},
        {"\xc3\xa9" "abc", "ABC"},     // é
        {"\xef\xbc\xa1" "9", "9"},     // full-width A
        {"\xd9\xa3" "7", "7"},         // Arabic-Indic three
        {"--", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(normalize_user_code(c.given), c.normalized) << c.given;
}

TEST_F(LoginRequestTest, MatchTable)
{
    const fs::path folder = request_file().parent_path();
    struct Case {
        const char* file; // null: no file
        const char* code;
        std::uint64_t bound;
        bool matches;
    };
    // The bound is strict: an expiry of 1001 matches at 1000 but not at 1001. The row with the
    // largest 64-bit value would fail if the number passed through a double, which can't tell it
    // from the bound one below. An expiry of -1 or 5.0, a missing or repeated key, and text after
    // the object make the file unreadable, while an unknown key is ignored and an array is read by
    // position.
    const Case cases[] = {
        {R"({"userCode":"WDJB-MJHT","expiresAtMs":1001})", "wdjb mjht", 1000, true},
        {R"({"userCode":"WDJB-MJHT","expiresAtMs":1001})", "WDJBMJHT", 1001, false},
        {R"({"userCode":"WDJB-MJHT","expiresAtMs":1001})", "WDJBMJHT", 1002, false},
        {R"({"userCode":"ABCD","expiresAtMs":5})", "\xc3\xa9" "abcd", 4, true},
        {R"({"userCode":"ABCD","expiresAtMs":5})", "ABCE", 4, false},
        {R"({"userCode":"--","expiresAtMs":5})", "..", 4, false},
        {R"({"userCode":"","expiresAtMs":5})", "", 4, false},
        {R"({"userCode":"ABCD","expiresAtMs":0})", "ABCD", 0, false},
        {R"({"userCode":"ABCD","expiresAtMs":18446744073709551615})", "ABCD", 18446744073709551614u, true},
        {R"({"userCode":"ABCD","expiresAtMs":-1})", "ABCD", 0, false},
        {R"({"userCode":"ABCD","expiresAtMs":5.0})", "ABCD", 0, false},
        {R"({"expiresAtMs":5})", "ABCD", 0, false},
        {R"({"userCode":"ABCD","expiresAtMs":5} x)", "ABCD", 0, false},
        {R"({"userCode":"ABCD","expiresAtMs":5,"userCode":"ABCD"})", "ABCD", 0, false},
        {"\r\n\t {\"userCode\":\"ABCD\",\"expiresAtMs\":5,\"extra\":[1]} \n", "ABCD", 0, true},
        {R"(["ABCD",5])", "ABCD", 0, true},
        {R"({"userCode":"AB)", "ABCD", 0, false},
        {nullptr, "ABCD", 0, false},
    };
    for (const auto& c : cases) {
        // Each row starts without the file; otherwise the null row would find the one written for
        // the row before it.
        std::error_code ec;
        fs::remove(request_file(), ec);
        if (c.file)
            write_request(c.file);
        EXPECT_EQ(login_request_matches(folder, c.code, c.bound), c.matches)
            << (c.file ? c.file : "(no file)") << " / " << c.code << " / " << c.bound;
    }
}

TEST_F(LoginRequestTest, LocalUntilTheMillisecondItExpires)
{
    const std::uint64_t now = 1'700'000'000'123;
    // The expiry is first one millisecond after now, then exactly now, which already counts as
    // expired.
    write_request(request("WDJB-MJHT", now + 1));
    EXPECT_TRUE(login_request_is_local("wdjb-mjht", now));
    write_request(request("WDJB-MJHT", now));
    EXPECT_FALSE(login_request_is_local("wdjb-mjht", now));
}

TEST_F(LoginRequestTest, ClearDeletesOnlyAMatchingRequest)
{
    struct Case {
        std::string file;
        const char* code;
        bool deleted;
    };
    // Clearing compares the expiry with 0 instead of the clock. An expiry of 1 is therefore still
    // deleted, while 0 is not greater than 0 and the file stays.
    const Case cases[] = {
        {request("WDJB-MJHT", 1), "wdjbmjht", true}, // expired long ago
        {request("WDJB-MJHT", unix_time_ms() + 3'600'000), "WDJB-MJHT", true},
        {request("WDJB-MJHT", 0), "WDJB-MJHT", false},
        {request("WDJB-MJHT", 1), "WDJB-MJHX", false},
        {request("--", 1), "--", false},
        {R"({"userCode":"WDJB-MJHT","expiresAtMs":-1})", "WDJB-MJHT", false},
        {R"({"expiresAtMs":1})", "WDJB-MJHT", false},
        {request("WDJB-MJHT", 1) + " x", "WDJB-MJHT", false},
    };
    for (const auto& c : cases) {
        write_request(c.file);
        clear_login_request(c.code);
        EXPECT_EQ(fs::exists(request_file()), !c.deleted) << c.file << " / " << c.code;
    }
    // The last row leaves its file in place, so it is removed here to show that clearing with no
    // file does nothing.
    std::error_code ec;
    fs::remove(request_file(), ec);
    clear_login_request("WDJB-MJHT");
    EXPECT_FALSE(fs::exists(request_file()));
}

TEST_F(LoginRequestTest, NoFolderIsNeverLocalAndClearsNothing)
{
    // The largest possible expiry rules out expiry as the reason for the answer. The file still
    // lies under the folder that USERPROFILE now names, but that variable is not consulted, so the
    // request is neither matched nor deleted.
    write_request(request("WDJB-MJHT", UINT64_MAX));
    set_env({nullptr, nullptr, "", (m_root / "appdata").string().c_str()});
    EXPECT_FALSE(login_request_is_local("WDJB-MJHT", 0));
    clear_login_request("WDJB-MJHT");
    EXPECT_TRUE(fs::exists(request_file()));
}

TEST_F(LoginRequestTest, CommandsReadTheFileAfreshAndNeverFail)
{
    shell::HeadlessShell shell{shell::AppFolders{}};
    dispatch::Pools pools;
    dispatch::Dispatcher dispatcher(shell, k_sign_in_commands, pools);
    shell.set_invoke_handler([&](shell::InvokeRequest& r) { return dispatcher.handle(r); });
    // Joins the success flag and the JSON answer into one text, such as "ok false", so one
    // comparison covers both.
    auto call = [&](const char* command, Json args) {
        auto answer = shell.invoke("main", command, std::move(args));
        shell.run_pending();
        auto a = answer.get();
        return (a.ok ? "ok " : "failed ") + a.json;
    };

    EXPECT_EQ(call("cli_login_request_is_local", {{"userCode", "WDJB-MJHT"}}), "ok false");
    EXPECT_EQ(call("clear_cli_login_request", {{"userCode", "WDJB-MJHT"}}), "ok null");

    write_request(request("WDJB-MJHT", unix_time_ms() + 3'600'000));
    EXPECT_EQ(call("cli_login_request_is_local", {{"userCode", "wdjb mjht"}}), "ok true");
    // An expired request is no longer local, yet the clear command still deletes it.
    write_request(request("WDJB-MJHT", 1));
    EXPECT_EQ(call("cli_login_request_is_local", {{"userCode", "wdjb mjht"}}), "ok false");
    EXPECT_EQ(call("clear_cli_login_request", {{"userCode", "wdjb mjht"}}), "ok null");
    EXPECT_FALSE(fs::exists(request_file()));

    // Bad arguments are what does fail: a missing key here, and a number in place of text below.
    EXPECT_EQ(call("cli_login_request_is_local", Json::object()),
        "failed \"invalid args `userCode` for command `cli_login_request_is_local`: command "
        "cli_login_request_is_local missing required key userCode\"");
    EXPECT_TRUE(call("clear_cli_login_request", {{"userCode", 5}}).starts_with("failed \"invalid args `userCode`"));
}

} // namespace
} // namespace bundled_tool
