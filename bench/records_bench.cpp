// Reading and writing large records: a sync change of 10,000 records (as
// `sync_storage_apply` receives it) and a large AI tools status answer.
// nlohmann::json::parse of the same text is the baseline for the readers.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "records/ai_tools.h"
#include "records/json_form.h"
#include "records/sync.h"
#include "util/json_text.h"

namespace {

using records::SyncLaneChange;

constexpr std::size_t k_put_count = 10'000;
constexpr std::size_t k_delete_count = 500;
constexpr std::size_t k_meta_count = 16;

// Gives each index its own key: the month cycles through 01 to 12, and the hexadecimal part is the
// index times a multiplier that shares no factor with the modulus, so the 10,500 indices used here
// never collide. Index 1 gives "notes/2024-02/9e3779b1-4c1e-9b2a".
std::string record_key(std::size_t i)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "notes/2024-%02zu/%08zx-4c1e-9b2a", i % 12 + 1, i * 2654435761u % 0xFFFFFFFFu);
    return buffer;
}

// A stored payload: a small JSON document kept as text, so every value
// carries escaped quotation marks like the real ones.
std::string record_value(std::size_t i)
{
    // In these raw literals \n, \t and \" stay as a backslash and a letter or quote, which makes
    // the value valid JSON text by itself. Writing it as a string inside the outer JSON escapes
    // those backslashes once more.
    std::string value = R"({"id":")" + record_key(i) + R"(","title":"Meeting notes )" + std::to_string(i)
        + R"(","updatedAt":)" + std::to_string(1'700'000'000'000 + i * 977)
        + R"(,"tags":["work","sync"],"body":"Line one\nLine two with a tab\tand a quote \" inside."})";
    return value;
}

// Root of the shared test data: sync_change_text() writes this change as JSON, and
// sync_change_value() parses that text. Each is built on its first call and then kept, so all the
// sync benchmarks work on the same records.
const SyncLaneChange& sync_change()
{
    static const SyncLaneChange change = [] {
        SyncLaneChange c;
        c.put.reserve(k_put_count);
        for (std::size_t i = 0; i < k_put_count; ++i)
            c.put.push_back({record_key(i), record_value(i)});
        // Indices go on after the last put, from 10,000 to 10,499, so no deleted key is also a put
        // one.
        for (std::size_t i = 0; i < k_delete_count; ++i)
            c.delete_keys.push_back(record_key(k_put_count + i));
        for (std::size_t i = 0; i < k_meta_count; ++i) {
            std::optional<std::string> value;
            // Every fourth entry (3, 7, 11 and 15) stays without a value, so the absent case is
            // written and read too.
            if (i % 4 != 3)
                value = std::to_string(1'700'000'000'000 + i);
            c.meta.push_back({"cursor." + std::to_string(i), value});
        }
        return c;
    }();
    return change;
}

const std::string& sync_change_text()
{
    static const std::string text = records::to_json_text(sync_change());
    return text;
}

const util::Json& sync_change_value()
{
    static const util::Json value = util::parse_json(sync_change_text()).value();
    return value;
}

void BM_SyncChangeReadFromValue(benchmark::State& state)
{
    // Fetched before the loop: the first call builds, writes and parses the whole change, which
    // must not count as reading time.
    const auto& value = sync_change_value();
    for (auto _ : state) {
        auto change = records::read_from_value<SyncLaneChange>(value);
        if (!change)
            state.SkipWithError(change.error().message().c_str());
        benchmark::DoNotOptimize(change);
    }
    // Only the puts count as items; the 500 deletions and 16 meta entries are read in the same
    // time but left out of the rate.
    state.SetItemsProcessed(state.iterations() * k_put_count);
}
BENCHMARK(BM_SyncChangeReadFromValue)->Unit(benchmark::kMillisecond);

// Goes from text to record in one call. Set against BM_SyncChangeParseJson and
// BM_SyncChangeReadFromValue, it shows how the cost splits between parsing and filling the record.
void BM_SyncChangeReadFromText(benchmark::State& state)
{
    const auto& text = sync_change_text();
    for (auto _ : state) {
        auto change = records::read_from_text<SyncLaneChange>(text);
        if (!change)
            state.SkipWithError(change.error().message().c_str());
        benchmark::DoNotOptimize(change);
    }
    state.SetBytesProcessed(state.iterations() * text.size());
    state.SetItemsProcessed(state.iterations() * k_put_count);
}
BENCHMARK(BM_SyncChangeReadFromText)->Unit(benchmark::kMillisecond);

// The value that a command argument reaches the reader as.
void BM_SyncChangeParseJson(benchmark::State& state)
{
    const auto& text = sync_change_text();
    for (auto _ : state) {
        auto value = util::parse_json(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_SyncChangeParseJson)->Unit(benchmark::kMillisecond);

void BM_SyncChangeNlohmannParseBaseline(benchmark::State& state)
{
    // The same text as the readers get, so the byte rates can be compared directly.
    const auto& text = sync_change_text();
    for (auto _ : state) {
        auto value = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_SyncChangeNlohmannParseBaseline)->Unit(benchmark::kMillisecond);

void BM_SyncChangeWriteText(benchmark::State& state)
{
    const auto& change = sync_change();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = records::to_json_text(change);
        // Sums the length of the text really produced, so the rate is in bytes written.
        bytes += text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_SyncChangeWriteText)->Unit(benchmark::kMillisecond);

// The same records as `sync_storage_load` answers them.
void BM_SyncSnapshotWriteText(benchmark::State& state)
{
    records::SyncLaneSnapshot snapshot;
    snapshot.records = sync_change().put;
    for (const auto& entry : sync_change().meta) {
        // Entries without a value are dropped, which leaves 12 of the 16 in the snapshot.
        if (entry.value)
            snapshot.meta.push_back({entry.key, *entry.value});
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = records::to_json_text(snapshot);
        bytes += text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_SyncSnapshotWriteText)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// AI tools status: many linked folders, every tool, a preference per folder
// and tool.

constexpr std::size_t k_root_count = 2'000;

// Builds the status once, on the first call: 2,000 roots, one entry per name in the AiToolId
// table, and two preferences per root. The moduli below are varied so that optional fields are set
// in some records and left alone in others, in differing combinations.
const records::AiToolsStatus& ai_tools_status()
{
    static const records::AiToolsStatus status = [] {
        records::AiToolsStatus s;
        for (std::size_t i = 0; i < k_root_count; ++i) {
            records::LocalRootSummary root;
            root.root_dir = "/home/user/code/project-" + std::to_string(i);
            root.display_name = "Project " + std::to_string(i);
            root.workspace = "workspace-" + std::to_string(i % 7);
            if (i % 3 == 0)
                root.profile = "default";
            root.config_path = root.root_dir + "/.halvets/config.json";
            root.stale = i % 17 == 0;
            // The multipliers only spread the numbers out; identifiers stay distinct per root,
            // such as "bnd_7919" and "hlv_104729" for root 1.
            root.binding_id = "bnd_" + std::to_string(i * 7919);
            root.halvet_id = "hlv_" + std::to_string(i * 104729);
            if (i % 2 == 0)
                root.code_source_id = "src_" + std::to_string(i);
            if (i % 5 == 0)
                root.repository_subpath = "docs/notes";
            root.binding_revision = static_cast<std::int64_t>(i % 40);
            s.roots.push_back(std::move(root));
        }
        // Turns the index straight into an id, so the enum's values must run from 0 in step with
        // the names table.
        for (std::size_t t = 0; t < records::EnumTraits<records::AiToolId>::names.size(); ++t) {
            auto id = static_cast<records::AiToolId>(t);
            records::AiToolStatus tool;
            tool.tool_id = id;
            tool.label = std::string(records::ai_tool_label(id));
            // Even indices are installed, with a path and a version such as "1.2.0" for index 2;
            // odd ones are missing and carry a reason instead.
            tool.install_status = t % 2 == 0 ? records::AiToolInstallStatus::Installed
                                             : records::AiToolInstallStatus::Missing;
            tool.can_send_prompt = t % 2 == 0;
            if (t % 2 == 0) {
                tool.detected_path = "/usr/bin/" + std::string(records::ai_tool_short_name(id));
                tool.version = "1." + std::to_string(t) + ".0";
            } else {
                tool.unavailable_reason = "Not installed";
            }
            s.tools.push_back(std::move(tool));
        }
        // Runs after the roots are complete, because each preference copies its folder and
        // workspace from s.roots[i].
        for (std::size_t i = 0; i < k_root_count; ++i) {
            for (std::size_t t = 0; t < 2; ++t) {
                records::AiToolPreference preference;
                preference.root_dir = s.roots[i].root_dir;
                // Two neighbouring ids per folder, wrapping at six: folder 4 gets 4 and 5, folder
                // 5 gets 5 and 0. The two always differ, so no folder and tool pair appears twice.
                // The values 0 to 5 must be valid ids.
                preference.tool_id = static_cast<records::AiToolId>((i + t) % 6);
                preference.enabled = (i + t) % 3 != 0;
                // The workspace can be dereferenced because the first loop sets it for every root.
                preference.scope_key = "user:u1:account:a1:workspace:" + *s.roots[i].workspace;
                s.preferences.push_back(std::move(preference));
            }
        }
        return s;
    }();
    return status;
}

void BM_AiToolsStatusWriteText(benchmark::State& state)
{
    const auto& status = ai_tools_status();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = records::to_json_text(status);
        bytes += text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_AiToolsStatusWriteText)->Unit(benchmark::kMillisecond);

void BM_AiToolsStatusReadFromText(benchmark::State& state)
{
    // Written once per call of this function, outside the loop, so only reading is timed.
    const std::string text = records::to_json_text(ai_tools_status());
    for (auto _ : state) {
        auto status = records::read_from_text<records::AiToolsStatus>(text);
        if (!status)
            state.SkipWithError(status.error().message().c_str());
        benchmark::DoNotOptimize(status);
    }
    state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_AiToolsStatusReadFromText)->Unit(benchmark::kMillisecond);

void BM_AiToolsStatusReadFromValue(benchmark::State& state)
{
    // Parsed ahead of the loop, so the time is that of filling the record from a ready value. No
    // byte rate is set, since no text is read while the clock runs.
    const util::Json value = util::parse_json(records::to_json_text(ai_tools_status())).value();
    for (auto _ : state) {
        auto status = records::read_from_value<records::AiToolsStatus>(value);
        if (!status)
            state.SkipWithError(status.error().message().c_str());
        benchmark::DoNotOptimize(status);
    }
}
BENCHMARK(BM_AiToolsStatusReadFromValue)->Unit(benchmark::kMillisecond);

void BM_AiToolsStatusNlohmannParseBaseline(benchmark::State& state)
{
    // The same status text as in BM_AiToolsStatusReadFromText, so the gap between the two is what
    // building the typed record adds to, or saves over, a plain parse.
    const std::string text = records::to_json_text(ai_tools_status());
    for (auto _ : state) {
        auto value = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_AiToolsStatusNlohmannParseBaseline)->Unit(benchmark::kMillisecond);

} // namespace
