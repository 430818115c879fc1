/*
 * Pins the JSON form of the AI tool records in both directions: which inputs are read, the message
 * given on refusal, and the exact text written. Many tests are tables run through a loop, with the
 * input streamed into the assertion so that a failing row names itself. Reading from text ends a
 * refusal with a position, " at line ...", so those tests compare the start of the message;
 * reading from an already parsed value gives the bare message, which is compared whole. The two
 * layout tests also compare written text with golden files and read it back. The tests share
 * helpers but no state, so their order does not matter.
 */
#include "records/ai_tools.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include "util/testing/result_matchers.h"

using util::testing::IsOk;

namespace records {
namespace {

// Unwraps the parse result without a check, so the text has to be valid JSON; inputs that are
// meant to fail as JSON go through the text readers instead.
Json parse(std::string_view text) { return util::parse_json(text).value(); }

std::string golden(const char* name)
{
    // Binary mode keeps line endings as they are on disk, so the comparison with written text is
    // byte for byte on Windows too.
    std::ifstream in(std::string(HALVETS_TEST_DATA_DIR) + "/" + name, std::ios::binary);
    // A fatal ASSERT cannot be used in a function that returns a value. A file that does not open
    // is therefore recorded as a failure under its name, and the function goes on to return an
    // empty string.
    EXPECT_TRUE(in) << name;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gives the refusal message, or the marker "<read>" when the input was accepted, so that a wrongly
// accepted row fails as a plain text mismatch and the error of a successful result is never asked
// for.
template<typename T>
std::string error_of(const Result<T>& result)
{
    return result ? std::string("<read>") : result.error().message();
}

// With start position 0, rfind can match at offset 0 alone, so this tests the prefix without
// scanning the rest of the text.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Keeps the iteration order of the object, so comparing the result checks the order of the keys as
// well as which keys are present.
std::vector<std::string> keys_of(const Json& object)
{
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it)
        keys.push_back(it.key());
    return keys;
}

// One refused input and the start of its message. The line and column are not held here; the loops
// check just that a position follows.
struct TextCase {
    const char* input;
    const char* message; // the message up to " at line "
};

// The JSON name, the short name and the label are separate spellings that cannot be derived from
// one another by one rule: VsCode is "vs_code", "vscode" and "VS Code", while Cursor has the same
// JSON and short name.
TEST(AiToolIdTest, NamesShortNamesAndLabels)
{
    struct Case {
        AiToolId tool;
        const char* json;
        const char* short_name;
        const char* label;
    } cases[] = {
        {AiToolId::CodexDesktop, "codex_desktop", "codex", "Codex Desktop"},
        {AiToolId::ClaudeDesktop, "claude_desktop", "claude", "Claude Desktop"},
        {AiToolId::VsCode, "vs_code", "vscode", "VS Code"},
        {AiToolId::Cursor, "cursor", "cursor", "Cursor"},
        {AiToolId::CodexCli, "codex_cli", "codex-cli", "Codex CLI"},
        {AiToolId::ClaudeCli, "claude_cli", "claude-cli", "Claude CLI"},
    };
    for (const auto& c : cases) {
        // Writing and reading are checked against the same literal, so a renamed tool fails here
        // even if both directions were changed together.
        EXPECT_EQ(to_json_text(c.tool), "\"" + std::string(c.json) + "\"") << c.json;
        EXPECT_EQ(read_from_value<AiToolId>(Json(c.json)).value(), c.tool) << c.json;
        EXPECT_EQ(ai_tool_short_name(c.tool), c.short_name) << c.json;
        EXPECT_EQ(ai_tool_label(c.tool), c.label) << c.json;
    }
}

// Sorting by short name is not the same as going by tool: CodexDesktop leads the list below, but
// its "codex" sorts third, after "claude" and "claude-cli". A name that is a prefix of another
// sorts before it.
TEST(AiToolIdTest, ShortNamesSortOutsideDeclaredOrder)
{
    std::vector<std::string_view> names;
    for (auto tool : {AiToolId::CodexDesktop, AiToolId::ClaudeDesktop, AiToolId::VsCode, AiToolId::Cursor,
             AiToolId::CodexCli, AiToolId::ClaudeCli})
        names.push_back(ai_tool_short_name(tool));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string_view>{"claude", "claude-cli", "codex", "codex-cli", "cursor", "vscode"}));
}

// A tool may also be given as an object with its name as the one key and null as the value. Names
// are matched with case, so "Codex_CLI" is refused with a message that lists the accepted names in
// order.
TEST(AiToolIdTest, ObjectFormAndCaseSensitivity)
{
    const char* unknown = "unknown variant `Codex_CLI`, expected one of `codex_desktop`, `claude_desktop`, `vs_code`, "
                          "`cursor`, `codex_cli`, `claude_cli`";

    EXPECT_EQ(read_from_value<AiToolId>(parse(R"({"codex_cli":null})")).value(), AiToolId::CodexCli);
    EXPECT_EQ(read_from_text<AiToolId>(R"( { "codex_cli" : null } )").value(), AiToolId::CodexCli);
    EXPECT_EQ(error_of(read_from_value<AiToolId>(Json("Codex_CLI"))), unknown);
    // The same refusal read from text carries a position after the message, so the whole message
    // from the value reader becomes the prefix here.
    EXPECT_TRUE(starts_with(error_of(read_from_text<AiToolId>(R"("Codex_CLI")")), std::string(unknown) + " at line "));

    // The object form must also work when the tool is a field of a larger record, through the
    // value reader here and through the text reader for the automation entry below.
    auto request = read_from_value<SendWorkstreamToAiToolRequest>(
        parse(R"({"toolId":{"codex_cli":null},"rootDir":"/r","workstreamId":"w","workstreamName":"n","goal":"g"})"));
    ASSERT_THAT(request, IsOk());
    EXPECT_EQ(request->tool_id, AiToolId::CodexCli);

    auto entry = read_automation_entry(
        R"({"scopeKey":"s","toolId":{"codex_cli":null},"eventId":"e","automationId":"a"})");
    ASSERT_THAT(entry, IsOk());
    EXPECT_EQ(entry->tool_id, AiToolId::CodexCli);
}

// In text, a tool id that is neither a string nor an object with exactly one key is refused as
// "expected value", which covers null, numbers, arrays, the empty object and two keys. With one
// known key the name is accepted and the payload is refused instead: {"cursor":1} complains about
// the integer, since null is required there.
TEST(AiToolIdTest, FileRefusesOtherShapesAsNoValue)
{
    TextCase cases[] = {
        {R"({"rootDir":"/r","toolId":null,"enabled":true})", "expected value"},
        {R"({"rootDir":"/r","toolId":1,"enabled":true})", "expected value"},
        {R"({"rootDir":"/r","toolId":["cursor"],"enabled":true})", "expected value"},
        {R"({"rootDir":"/r","toolId":{},"enabled":true})", "expected value"},
        {R"({"rootDir":"/r","toolId":{"cursor":null,"vs_code":null},"enabled":true})", "expected value"},
        {R"({"rootDir":"/r","toolId":{"cursor":1},"enabled":true})", "invalid type: integer `1`, expected unit"},
        {R"({"rootDir":"/r","toolId":"Cursor","enabled":true})", "unknown variant `Cursor`"},
    };
    for (const auto& c : cases) {
        auto message = error_of(read_from_text<AiToolPreference>(c.input));
        EXPECT_TRUE(starts_with(message, c.message)) << c.input << " gave " << message;
        // The position is searched for separately because some rows hold less than the full
        // message: after "unknown variant `Cursor`" comes the list of accepted names, and the
        // position follows that.
        EXPECT_NE(message.find(" at line "), std::string::npos) << c.input;
    }
}

// Covers the forms of an entry: an object with an unknown key, a full object, an explicit null,
// and an array that gives the fields by position. In the array the 9 sits at index 8, which is the
// binding revision, between the repository subpath and the config path.
TEST(AiLocalRootsTest, ReadsEntriesAndIgnoresUnknownKeys)
{
    auto registry = read_local_roots_registry(R"({
        "version": 3,
        "roots": [
            {"rootDir": "/a", "colour": "blue"},
            {"rootDir": "/b", "displayName": "B", "workspace": "w", "profile": "p", "bindingId": "bi",
             "halvetId": "h", "codeSourceId": "cs", "repositorySubpath": "sub", "bindingRevision": -5,
             "configPath": "/b/c.json"},
            {"rootDir": "/c", "bindingRevision": null},
            ["/d", null, null, null, null, null, null, null, 9, null]
        ]
    })");
    ASSERT_THAT(registry, IsOk());
    ASSERT_EQ(registry->roots.size(), 4u);
    // The members not named in the braces keep their defaults, so this equality also proves that
    // absent keys leave the optional fields empty. The entry with a null revision below must come
    // out the same way.
    EXPECT_EQ(registry->roots[0], HalvetsLocalRootEntry{"/a"});
    EXPECT_EQ(registry->roots[1],
        (HalvetsLocalRootEntry{"/b", "B", "w", "p", "bi", "h", "cs", "sub", std::int64_t(-5), "/b/c.json"}));
    EXPECT_EQ(registry->roots[2], HalvetsLocalRootEntry{"/c"});
    EXPECT_EQ(registry->roots[3].binding_revision, std::optional<std::int64_t>(9));
}

// Entries are not skipped one by one: a valid "/a" does not save a registry whose second entry
// lacks its root directory.
TEST(AiLocalRootsTest, OneBadEntryFailsTheWholeRegistry)
{
    // An i64 must be written without fraction or exponent, so 1e2 is refused as 100.0 although it
    // is whole, and 9223372036854775808 is 2^63, one above the largest value. An array that is too
    // short reports the length it had, 9 of 10, while one that is too long reports trailing
    // characters at the surplus element. The row with just a version fails on `roots`, the
    // registry's single field.
    TextCase cases[] = {
        {R"({"roots":[{"rootDir":"/a"},{"displayName":"x"}]})", "missing field `rootDir`"},
        {R"({"roots":[{"rootDir":"/a","bindingRevision":1.0}]})", "invalid type: floating point `1.0`, expected i64"},
        {R"({"roots":[{"rootDir":"/a","bindingRevision":1e2}]})", "invalid type: floating point `100.0`, expected i64"},
        {R"({"roots":[{"rootDir":"/a","bindingRevision":9223372036854775808}]})",
            "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"roots":[{"rootDir":"/a","bindingRevision":"5"}]})", "invalid type: string \"5\", expected i64"},
        {R"({"roots":[{"rootDir":"/a","displayName":5}]})", "invalid type: integer `5`, expected a string"},
        {R"({"roots":[["/a",null,null,null,null,null,null,null,null]]})",
            "invalid length 9, expected struct HalvetsLocalRootEntry with 10 elements"},
        {R"({"roots":[["/a",null,null,null,null,null,null,null,null,null,null]]})", "trailing characters"},
        {R"({"version":1})", "missing field `roots`"},
        {R"({"roots":{}})", "invalid type: map, expected a sequence"},
        {"[]", "invalid length 0, expected struct HalvetsLocalRootsRegistry with 1 element"},
        {"[[],1]", "trailing characters"},
        {R"({"roots":[],"roots":[]})", "duplicate field `roots`"},
        {R"("roots")", "invalid type: string \"roots\", expected struct HalvetsLocalRootsRegistry"},
        {R"({"roots":[]} {})", "trailing characters"},
    };
    for (const auto& c : cases) {
        auto message = error_of(read_local_roots_registry(c.input));
        EXPECT_TRUE(starts_with(message, std::string(c.message) + " at line ")) << c.input << " gave " << message;
    }
}

// Only the version is needed; lists that are absent read as empty, in the object form and in the
// array form "[7]" alike. 4294967295 is the largest u32, and a version of 0 is read as it stands,
// although the writer does not keep it.
TEST(AiToolsPreferencesTest, ReadsMinimalForms)
{
    struct Case {
        const char* input;
        std::uint32_t version;
    } cases[] = {
        {R"({"version":1})", 1},
        {"[7]", 7},
        {R"({"version":4294967295,"other":[1,{"x":null}]})", 4294967295u},
        {R"({"version":0,"preferences":[],"schedulerPreferences":[]})", 0},
    };
    for (const auto& c : cases) {
        auto file = read_ai_tools_preferences_file(c.input);
        ASSERT_THAT(file, IsOk()) << c.input;
        EXPECT_EQ(file->version, c.version) << c.input;
        EXPECT_TRUE(file->preferences.empty()) << c.input;
        EXPECT_TRUE(file->scheduler_preferences.empty()) << c.input;
    }
}

// Gives the limits of the version and the shape of the nested lists. 4294967296 is 2^32, one too
// large, and 1e0 counts as floating point even though its value is 1. After three elements a
// further one is "trailing characters", but a comma directly before the bracket is "trailing
// comma".
TEST(AiToolsPreferencesTest, RefusedFiles)
{
    TextCase cases[] = {
        {R"({"preferences":[]})", "missing field `version`"},
        {R"({"version":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"version":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"version":1.5})", "invalid type: floating point `1.5`, expected u32"},
        {R"({"version":1e0})", "invalid type: floating point `1.0`, expected u32"},
        {R"({"version":"1"})", "invalid type: string \"1\", expected u32"},
        {R"({"version":null})", "invalid type: null, expected u32"},
        {"[1,[],[],[]]", "trailing characters"},
        {"[1,[],[],]", "trailing comma"},
        {"[]", "invalid length 0, expected struct AiToolsPreferencesFile with 3 elements"},
        {R"({"version":1,"version":1})", "duplicate field `version`"},
        {R"({"version":1,"preferences":[{"rootDir":"/r","toolId":"cursor"}]})", "missing field `enabled`"},
        {R"({"version":1,"preferences":[["/r","cursor",true,false,null,1]]})", "trailing characters"},
        {R"({"version":1,"schedulerPreferences":[["cursor",true]]})",
            "invalid length 2, expected struct AiToolSchedulerPreference with 6 elements"},
        {R"({"version":1,"schedulerPreferences":[{"toolId":"cursor"}]})", "missing field `schedulerEnabled`"},
        {R"({"version":1}  x)", "trailing characters"},
    };
    for (const auto& c : cases) {
        auto message = error_of(read_ai_tools_preferences_file(c.input));
        EXPECT_TRUE(starts_with(message, std::string(c.message) + " at line ")) << c.input << " gave " << message;
    }
}

// Shows which fields may be left out. In array form the elements can stop early once the needed
// ones are given: three are enough for either record. A scheduler preference needs its third
// element even when that is null, whereas the object form may leave the key out; the two-element
// array is refused in the table above.
TEST(AiToolsPreferencesTest, PreferenceAndSchedulerPreferenceDefaults)
{
    auto file = read_ai_tools_preferences_file(R"({
        "version": 2,
        "preferences": [
            {"rootDir": "/a", "toolId": "cursor", "enabled": true},
            ["/b", "vs_code", false],
            ["/c", "claude_cli", true, true, "k"],
            {"rootDir": "/d", "toolId": "vs_code", "enabled": true, "defaulted": true, "scopeKey": null}
        ],
        "schedulerPreferences": [
            {"toolId": "codex_desktop", "schedulerEnabled": true},
            ["claude_desktop", false, null],
            ["cursor", true, "/e", true, "not installed", "k"]
        ]
    })");
    ASSERT_THAT(file, IsOk());
    // The expected rows cover a missing flag read as false, a missing or null scope key read as
    // empty, and a flag that was given as true.
    EXPECT_EQ(file->preferences,
        (std::vector<AiToolPreference>{
            {"/a", AiToolId::Cursor, true, false, std::nullopt},
            {"/b", AiToolId::VsCode, false, false, std::nullopt},
            {"/c", AiToolId::ClaudeCli, true, true, "k"},
            {"/d", AiToolId::VsCode, true, true, std::nullopt},
        }));
    EXPECT_EQ(file->scheduler_preferences,
        (std::vector<AiToolSchedulerPreference>{
            {AiToolId::CodexDesktop, true, std::nullopt, false, std::nullopt, std::nullopt},
            {AiToolId::ClaudeDesktop, false, std::nullopt, false, std::nullopt, std::nullopt},
            {AiToolId::Cursor, true, "/e", true, "not installed", "k"},
        }));
}

// The file does not hold everything the record does, so this is not a plain round trip. The
// defaulted flag set on the first preference and the whole scheduler list are expected to be gone
// after reading back.
TEST(AiToolsPreferencesTest, WritesTheGoldenLayout)
{
    AiToolsPreferencesFile file;
    file.version = 1;
    // The second root directory holds backslashes and quotes, so the golden text also pins how
    // strings are escaped.
    file.preferences = {
        {"/home/ana/code/halvet", AiToolId::CodexDesktop, true, true, "user:u1:account:a1:workspace:w1"},
        {"C:\\Users\\ana\\src \"quoted\"", AiToolId::ClaudeCli, false, false, std::nullopt},
    };
    file.scheduler_preferences = {{AiToolId::Cursor, true, "/x", false, std::nullopt, std::nullopt}};

    auto text = golden("ai-tools-preferences.json");
    EXPECT_EQ(write_ai_tools_preferences_file(file), text);

    auto back = read_ai_tools_preferences_file(text);
    ASSERT_THAT(back, IsOk());
    // Set to true before writing and read back as false, which is why the first preference is not
    // compared as a whole while the second, whose flag was false from the start, is.
    EXPECT_FALSE(back->preferences[0].defaulted);
    EXPECT_EQ(back->preferences[1], file.preferences[1]);
    EXPECT_TRUE(back->scheduler_preferences.empty());
}

// The writer raises a held version of 0 to 1 and leaves 1, 3 and the largest u32 unchanged. The
// text is indented by two spaces, an empty list stays on one line as [], and no newline follows
// the last brace.
TEST(AiToolsPreferencesTest, WrittenVersionAndEmptyList)
{
    struct Case {
        std::uint32_t held;
        const char* text;
    } cases[] = {
        {0, "{\n  \"version\": 1,\n  \"preferences\": []\n}"},
        {1, "{\n  \"version\": 1,\n  \"preferences\": []\n}"},
        {3, "{\n  \"version\": 3,\n  \"preferences\": []\n}"},
        {4294967295u, "{\n  \"version\": 4294967295,\n  \"preferences\": []\n}"},
    };
    for (const auto& c : cases) {
        AiToolsPreferencesFile file;
        file.version = c.held;
        EXPECT_EQ(write_ai_tools_preferences_file(file), c.text) << c.held;
    }
}

// An empty scope key is left out rather than written as null, both in the stored file and in the
// status reply. A change to one of these writers must not make the two differ.
TEST(AiToolsPreferencesTest, PreferenceWithoutScopeKeyHasFourKeys)
{
    AiToolPreference preference{"/r", AiToolId::Cursor, true, false, std::nullopt};
    // Parsed values hold their keys in byte order.
    const std::vector<std::string> four = {"defaulted", "enabled", "rootDir", "toolId"};

    auto stored = parse(write_ai_tools_preferences_file(AiToolsPreferencesFile{1, {preference}, {}}));
    auto replied = parse(to_json_text(AiToolsStatus{{}, {}, {preference}}));
    // The pointers lead into stored and replied, which have to outlive the loop; both were built
    // as named values for that reason.
    for (const Json* written : {&stored["preferences"][0], &replied["preferences"][0]})
        EXPECT_EQ(keys_of(*written), four) << util::to_compact_json(*written);
    // The written text keeps the order of the record, from rootDir to defaulted, unlike the sorted
    // keys of a parsed value. When a scope key is set it comes last, as the next check shows.
    EXPECT_EQ(to_json_text(preference), R"({"rootDir":"/r","toolId":"cursor","enabled":true,"defaulted":false})");

    preference.scope_key = "k";
    EXPECT_EQ(to_json_text(preference),
        R"({"rootDir":"/r","toolId":"cursor","enabled":true,"defaulted":false,"scopeKey":"k"})");
}

// Unlike the preferences file, the manifest comes back whole: version 2 and both entries equal
// what was held. The second entry has no path, so the golden text covers the record with and
// without it.
TEST(AiAutomationManifestTest, WritesTheGoldenLayoutAndReadsItBack)
{
    AiToolsAutomationManifestFile file{2,
        {
            {"user:local:account:local:workspace:local", AiToolId::ClaudeDesktop, "evt-1", "auto-1",
                "/home/ana/.claude/automations/auto-1.json"},
            {"user:local:account:local:workspace:local", AiToolId::CodexCli, "evt-2", "auto-2", std::nullopt},
        }};
    auto text = golden("ai-tools-scheduler-automations.json");
    EXPECT_EQ(write_automation_manifest_file(file), text);

    auto back = read_automation_manifest_file(text);
    ASSERT_THAT(back, IsOk());
    EXPECT_EQ(back->version, 2u);
    EXPECT_EQ(back->entries, file.entries);
    EXPECT_FALSE(back->entries[1].path);
}

// A manifest built from defaults is written with version 1. The array "[5]" gives the version
// alone, and the entry list that is not there reads as empty.
TEST(AiAutomationManifestTest, EmptyManifestAndVersionZero)
{
    EXPECT_EQ(write_automation_manifest_file({}), "{\n  \"version\": 1,\n  \"entries\": []\n}");
    auto minimal = read_automation_manifest_file("[5]");
    ASSERT_THAT(minimal, IsOk());
    EXPECT_EQ(minimal->version, 5u);
    EXPECT_TRUE(minimal->entries.empty());
}

// An entry without a path has four keys, and reading that text must give an equal entry, so absent
// and empty mean the same. A path that is set is added as the last key.
TEST(AiAutomationManifestTest, EntryWithoutPathLeavesTheKeyOut)
{
    AiToolManagedAutomationEntry entry{"s", AiToolId::VsCode, "e", "a", std::nullopt};
    auto text = write_automation_entry_pretty(entry);
    EXPECT_EQ(text,
        "{\n  \"scopeKey\": \"s\",\n  \"toolId\": \"vs_code\",\n  \"eventId\": \"e\",\n  \"automationId\": \"a\"\n}");
    auto back = read_automation_entry(text);
    ASSERT_THAT(back, IsOk());
    EXPECT_EQ(*back, entry);

    entry.path = "/p";
    EXPECT_EQ(write_automation_entry_pretty(entry),
        "{\n  \"scopeKey\": \"s\",\n  \"toolId\": \"vs_code\",\n  \"eventId\": \"e\",\n  \"automationId\": \"a\",\n"
        "  \"path\": \"/p\"\n}");
}

// Four elements of an entry are needed and the path may be absent, yet an array of three still
// reports the full count of 5. The null tool id is refused as "expected value", the text reader's
// answer. After the closing brace anything but white space is refused, even a single comma.
TEST(AiAutomationManifestTest, RefusedFiles)
{
    TextCase cases[] = {
        {R"({"entries":[]})", "missing field `version`"},
        {R"({"version":1,"entries":[{"scopeKey":"s","toolId":"cursor","eventId":"e"}]})", "missing field `automationId`"},
        {R"({"version":1,"entries":[["s","cursor","e"]]})",
            "invalid length 3, expected struct AiToolManagedAutomationEntry with 5 elements"},
        {R"({"version":1,"entries":[["s","cursor","e","a",null,1]]})", "trailing characters"},
        {R"({"version":1,"entries":[],"entries":[]})", "duplicate field `entries`"},
        {R"({"version":1,"entries":[{"scopeKey":"s","toolId":null,"eventId":"e","automationId":"a"}]})",
            "expected value"},
        {"[1,[],]", "trailing comma"},
        {"[1,[],2]", "trailing characters"},
        {R"({"version":1} ,)", "trailing characters"},
    };
    for (const auto& c : cases) {
        auto message = error_of(read_automation_manifest_file(c.input));
        EXPECT_TRUE(starts_with(message, std::string(c.message) + " at line ")) << c.input << " gave " << message;
    }
}

// The parts of a scope may each be null, but the array form still needs exactly three elements,
// while an object may leave keys out. A surplus element is reported here as "expected fewer
// elements in array"; the text readers call the same mistake trailing characters.
TEST(AiToolsScopeTest, ReadsObjectAndArrayForms)
{
    auto nulls = read_from_value<AiToolsPreferenceScope>(parse("[null,null,null]"));
    ASSERT_THAT(nulls, IsOk());
    EXPECT_FALSE(nulls->user_id || nulls->account_id || nulls->workspace);

    auto object = read_from_value<AiToolsPreferenceScope>(parse(R"({"userId":"u","workspace":null})"));
    ASSERT_TRUE(object);
    EXPECT_EQ(object->user_id, "u");
    EXPECT_FALSE(object->account_id);

    struct Case {
        const char* input;
        const char* message;
    } cases[] = {
        {"[]", "invalid length 0, expected struct AiToolsPreferenceScope with 3 elements"},
        {"[null,null]", "invalid length 2, expected struct AiToolsPreferenceScope with 3 elements"},
        {"[null,null,null,null]", "invalid length 4, expected fewer elements in array"},
        {R"({"userId":1})", "invalid type: integer `1`, expected a string"},
        {"true", "invalid type: boolean `true`, expected struct AiToolsPreferenceScope"},
    };
    // Values that are already parsed have no line or column, so the message is compared whole
    // instead of by prefix.
    for (const auto& c : cases)
        EXPECT_EQ(error_of(read_from_value<AiToolsPreferenceScope>(parse(c.input))), c.message) << c.input;
}

// Each part is trimmed and then replaced by "local" if nothing is left: " u1\t", "" and "\n " give
// u1, local and local. White space inside a part stays, as in "w x". The last row has a no-break
// space, an ideographic space and an em space, so trimming must go beyond ASCII.
TEST(AiToolsScopeTest, ScopeKeyTrimsPartsOrFallsBackToLocal)
{
    struct Case {
        const char* input; // null stands for no scope
        const char* key;
    } cases[] = {
        {nullptr, "user:local:account:local:workspace:local"},
        {"[null,null,null]", "user:local:account:local:workspace:local"},
        {R"(["u1","a1","w1"])", "user:u1:account:a1:workspace:w1"},
        {R"([" u1\t","","\n "])", "user:u1:account:local:workspace:local"},
        {"[\"\u00a0u\u3000\",\"\u2003\",\"w x\"]", "user:u:account:local:workspace:w x"},
    };
    for (const auto& c : cases) {
        // Stays empty for the null row, so that no scope at all and a scope of three nulls are
        // checked as separate inputs that give the same key.
        std::optional<AiToolsPreferenceScope> scope;
        if (c.input)
            scope = read_from_value<AiToolsPreferenceScope>(parse(c.input)).value();
        EXPECT_EQ(ai_tools_scope_key(scope), c.key) << (c.input ? c.input : "no scope");
    }
}

// Empty optional fields are written as null here and keep their key, in contrast to the scope key
// of a preference, which disappears. The texts are compared whole, so moving a field changes the
// result.
TEST(AiToolsStatusTest, WritesRootsToolsAndPreferencesInOrder)
{
    // Gives just the two leading members; the rest keep their defaults, which the expected text
    // shows as nulls and a stale flag of false.
    LocalRootSummary bare{"/a", "a"};
    LocalRootSummary full{"/b", "B", "w", "p", "/b/c.json", true, "bi", "h", "cs", "sub", -5};
    AiToolStatus tool{AiToolId::VsCode, "VS Code", AiToolInstallStatus::Installed, true, std::nullopt, "/usr/bin/code",
        "vscode", "1.90"};
    AiToolStatus missing{AiToolId::ClaudeCli, "Claude CLI", AiToolInstallStatus::Missing, false, "Not found."};

    EXPECT_EQ(to_json_text(bare),
        R"({"rootDir":"/a","displayName":"a","workspace":null,"profile":null,"configPath":null,"stale":false,)"
        R"("bindingId":null,"halvetId":null,"codeSourceId":null,"repositorySubpath":null,"bindingRevision":null})");
    EXPECT_EQ(to_json_text(full),
        R"({"rootDir":"/b","displayName":"B","workspace":"w","profile":"p","configPath":"/b/c.json","stale":true,)"
        R"("bindingId":"bi","halvetId":"h","codeSourceId":"cs","repositorySubpath":"sub","bindingRevision":-5})");
    // The outer record nests the tools in the order held and writes lists without elements as [],
    // not null.
    EXPECT_EQ(to_json_text(AiToolsStatus{{}, {tool, missing}, {}}),
        R"({"roots":[],"tools":[)"
        R"({"toolId":"vs_code","label":"VS Code","installStatus":"installed","canSendPrompt":true,)"
        R"("unavailableReason":null,"detectedPath":"/usr/bin/code","protocolScheme":"vscode","version":"1.90"},)"
        R"({"toolId":"claude_cli","label":"Claude CLI","installStatus":"missing","canSendPrompt":false,)"
        R"("unavailableReason":"Not found.","detectedPath":null,"protocolScheme":null,"version":null}],)"
        R"("preferences":[]})");
}

// The array form has to have exactly five elements, and an object missing several fields names the
// first in declared order: with rootDir alone the message is about `toolId`. A null tool reads
// here as "expected string or map", whereas the text reader answers "expected value".
TEST(AiSendWorkstreamTest, RequestNeedsAllFiveFields)
{
    auto request = read_from_value<SendWorkstreamToAiToolRequest>(parse(R"(["cursor","/r","w1","Name","Ship it"])"));
    ASSERT_THAT(request, IsOk());
    EXPECT_EQ(request->tool_id, AiToolId::Cursor);
    EXPECT_EQ(request->goal, "Ship it");

    struct Case {
        const char* input;
        const char* message;
    } cases[] = {
        {R"(["cursor","/r","w1","Name"])", "invalid length 4, expected struct SendWorkstreamToAiToolRequest with 5 elements"},
        {R"(["cursor","/r","w1","Name","g",1])", "invalid length 6, expected fewer elements in array"},
        {R"({"toolId":"cursor","rootDir":"/r","workstreamId":"w","workstreamName":"n"})", "missing field `goal`"},
        {R"({"rootDir":"/r"})", "missing field `toolId`"},
        {R"({"toolId":"VS_CODE","rootDir":"/r","workstreamId":"w","workstreamName":"n","goal":"g"})",
            "unknown variant `VS_CODE`, expected one of `codex_desktop`, `claude_desktop`, `vs_code`, `cursor`, "
            "`codex_cli`, `claude_cli`"},
        {R"({"toolId":null,"rootDir":"/r","workstreamId":"w","workstreamName":"n","goal":"g"})",
            "invalid type: null, expected string or map"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(read_from_value<SendWorkstreamToAiToolRequest>(parse(c.input))), c.message) << c.input;
}

// Leaving out the third member gives an empty url, which is still written, as null, so a reader of
// the reply can count on the key.
TEST(AiSendWorkstreamTest, ResultWritesUrlOrNull)
{
    EXPECT_EQ(to_json_text(SendWorkstreamResult{true, "Opened in Cursor.", "cursor://open?x=1"}),
        R"({"opened":true,"message":"Opened in Cursor.","url":"cursor://open?x=1"})");
    EXPECT_EQ(to_json_text(SendWorkstreamResult{false, "Not installed."}),
        R"({"opened":false,"message":"Not installed.","url":null})");
}

} // namespace
} // namespace records
