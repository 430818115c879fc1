/*
 * Saves and loads numbered states through several of the program's stores, in such a way that a
 * torn save can be told from a whole one. Each save puts its generation number in more than one
 * place around a large padding, and the matching load gives the generation back only when those
 * places agree. A load ends in one of three ways: empty, a generation, or neither of them with a
 * text that names the problem. The save and load functions are paired in one constant table, which
 * callers walk or search by name.
 */
#include "crash_writers.h"

#include <array>

#include "ai_tools/retired_automations.h"
#include "auth/dev_credential_file_store.h"
#include "records/ai_tools_preferences_store.h"
#include "util/read_file.h"
#include "util/json_text.h"
#include "util/kv_store.h"

namespace crash {

namespace {

namespace fs = std::filesystem;

// Big enough that a save takes a while, so kills land inside it.
constexpr std::size_t k_padding = 256 * 1024;

// "<g>|<padding>|<g>": torn text shows as two numbers that differ or a
// wrong length.
std::string marked_text(std::uint64_t generation)
{
    // The padding letter changes with the generation, so neighbouring ones differ in the middle
    // too. Generation 7 gives "7|", 262144 times "h", then "|7".
    auto mark = std::to_string(generation);
    return mark + "|" + std::string(k_padding, static_cast<char>('a' + generation % 26)) + "|" + mark;
}

// Checks the shape first, then the two ends, then the whole text, so that the problem named is the
// first one found.
LoadedState read_marked_text(std::string_view text)
{
    auto first = text.find('|');
    auto last = text.rfind('|');
    // With a single separator both searches find the same one, so that case is cut short as well.
    // The subtraction comes after these tests and cannot wrap around.
    if (first == std::string_view::npos || last == first || last - first - 1 != k_padding)
        return {false, std::nullopt, "the text is cut short"};
    auto head = std::string(text.substr(0, first));
    if (head != text.substr(last + 1))
        return {false, std::nullopt, "the text's ends are of two generations"};
    auto generation = std::stoull(head);
    // Builds the text anew and compares all of it: equal ends do not show a middle that came from
    // another save.
    if (text != marked_text(generation))
        return {false, std::nullopt, "the text's middle is of another generation"};
    return {false, generation, {}};
}

bool save_dev_credentials(const fs::path& folder, std::uint64_t generation)
{
    auth::DevCredentialFileStore store(folder / auth::k_dev_credentials_file_name);
    return store.write_entry("crash", "state", marked_text(generation)).has_value();
}

LoadedState load_dev_credentials(const fs::path& folder)
{
    // Opens a store object of its own instead of sharing the one that saved.
    auth::DevCredentialFileStore store(folder / auth::k_dev_credentials_file_name);
    auto read = store.read_entry("crash", "state");
    if (!read)
        return {false, std::nullopt, "the store failed: " + read.error().message};
    // Two layers: the outer one is missing when the read failed, the inner one when there is no
    // such entry. Only the second counts as empty.
    if (!*read)
        return {true, std::nullopt, {}};
    return read_marked_text(**read);
}

constexpr std::string_view k_kv_file = "crash-store.json";

bool save_kv_store(const fs::path& folder, std::uint64_t generation)
{
    auto store = util::KvStore::open(folder, k_kv_file);
    if (!store)
        return false;
    // One change: the delayed save could otherwise run between single sets
    // and write entries of two generations, torn by the writer, not the kill.
    (*store)->replace(util::Json {{"first", generation}, {"payload", marked_text(generation)}, {"last", generation}});
    // Saves before returning, so that the caller can report the generation as finished.
    return (*store)->save().has_value();
}

LoadedState load_kv_store(const fs::path& folder)
{
    // The store opens a file that is not an object as empty: judge the file
    // itself.
    auto text = util::read_file(folder / k_kv_file, util::k_store_file_limit);
    // Only a missing file is the empty state; a read that fails for another reason is a problem.
    if (!text)
        return {text.error().kind() == util::ErrorKind::NotFound, std::nullopt, text.error().message()};
    auto value = util::parse_json(*text);
    if (!value || !value->is_object())
        return {false, std::nullopt, "the file is not a JSON object"};
    auto first = value->find("first");
    auto last = value->find("last");
    auto payload = value->find("payload");
    // The missing entries are ruled out first, since the iterators may be followed only after
    // that.
    if (first == value->end() || last == value->end() || payload == value->end() || !payload->is_string()
        || *first != *last)
        return {false, std::nullopt, "the entries are of two generations"};
    auto loaded = read_marked_text(payload->get<std::string>());
    // Catches a payload that is whole in itself but of another save, such as 7 between a first and
    // last of 8.
    if (loaded.generation && *first != *loaded.generation)
        return {false, std::nullopt, "the entries are of two generations"};
    return loaded;
}

// Three entries: the generation in the first and last, the marked text in
// the middle one's field.
template<typename Entry>
LoadedState read_marked_entries(const std::vector<Entry>& entries, std::string Entry::*field,
    const std::string& first_prefix)
{
    // The field is passed as a member pointer, so that preferences and automation entries share
    // these checks. A list without entries counts as nothing saved yet.
    if (entries.empty())
        return {true, std::nullopt, {}};
    // The count is tested first, which makes the three indexes used from here on valid.
    if (entries.size() != 3 || !(entries[0].*field).starts_with(first_prefix))
        return {false, std::nullopt, "the entries are cut short"};
    // "/first/12" leaves "12", so the third entry must read "/last/12".
    auto mark = (entries[0].*field).substr(first_prefix.size());
    if (entries[2].*field != "/last/" + mark)
        return {false, std::nullopt, "the entries are of two generations"};
    auto loaded = read_marked_text(entries[1].*field);
    // The middle entry must carry the same number as the outer two; a problem found inside its
    // text is passed on unchanged.
    if (loaded.generation && std::to_string(*loaded.generation) != mark)
        return {false, std::nullopt, "the entries are of two generations"};
    return loaded;
}

bool save_preferences(const fs::path& folder, std::uint64_t generation)
{
    records::AiToolsPreferencesFile file{1, {}, {}};
    auto mark = std::to_string(generation);
    // The order matters: read_marked_entries() finds the first, middle and last entry by position.
    for (auto root : {"/first/" + mark, marked_text(generation), "/last/" + mark})
        file.preferences.push_back({std::move(root), records::AiToolId::ClaudeCli, true, false, std::nullopt});
    return records::write_ai_tools_preferences(folder, file).has_value();
}

LoadedState load_preferences(const fs::path& folder)
{
    auto file = records::read_ai_tools_preferences(folder);
    if (!file)
        return {false, std::nullopt, "the preferences failed: " + file.error().message()};
    return read_marked_entries(file->preferences, &records::AiToolPreference::root_dir, "/first/");
}

bool save_automation_manifest(const fs::path& folder, std::uint64_t generation)
{
    records::AiToolsAutomationManifestFile manifest{1, {}};
    auto mark = std::to_string(generation);
    // The same three texts as for the preferences, here in the event field that
    // load_automation_manifest() names.
    for (auto event : {"/first/" + mark, marked_text(generation), "/last/" + mark})
        manifest.entries.push_back({"scope", records::AiToolId::CodexDesktop, std::move(event), "kept", std::nullopt});
    return ai_tools::write_automation_manifest(folder / ai_tools::k_automation_manifest_file_name, manifest)
        .has_value();
}

LoadedState load_automation_manifest(const fs::path& folder)
{
    auto manifest = ai_tools::read_automation_manifest(folder / ai_tools::k_automation_manifest_file_name);
    if (!manifest)
        return {false, std::nullopt, "the manifest failed: " + manifest.error().message()};
    return read_marked_entries(manifest->entries, &records::AiToolManagedAutomationEntry::event_id, "/first/");
}

// The names are what the crash_writer program takes as its first argument and what the tests are
// named after, so each must be unique.
const std::array k_writers = {
    CrashWriter {"dev-credentials", save_dev_credentials, load_dev_credentials},
    CrashWriter {"kv-store", save_kv_store, load_kv_store},
    CrashWriter {"ai-tools-preferences", save_preferences, load_preferences},
    CrashWriter {"automation-manifest", save_automation_manifest, load_automation_manifest},
};

} // namespace

std::span<const CrashWriter> crash_writers() { return k_writers; }

// Needs the exact name and gives null for an unknown one, which callers must check. The pointer
// stays valid, as the table lives as long as the program.
const CrashWriter* find_crash_writer(std::string_view name)
{
    for (const auto& writer : k_writers) {
        if (writer.name == name)
            return &writer;
    }
    return nullptr;
}

} // namespace crash
