// One page request for a no-op synchronous command, end to end: request
// text parsed, dispatched through the command table on the headless shell
// (on this thread, as the main loop would), answer text written.
// nlohmann::json::parse and dump of the same text is the baseline: what the
// channel costs beyond reading and writing JSON at all.
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "commands/command_table.h"
#include "config/window_labels.h"
#include "dispatch/dispatcher.h"
#include "shell/headless/headless_shell.h"
#include "util/json_text.h"

namespace {

const std::string k_request_text =
    R"({"cmd":"dismiss_all_desktop_notifications","args":{"identifiers":["sync-1","sync-2"]},"window":"main"})";

void BM_DispatchNoOpSyncCommand(benchmark::State& state)
{
    shell::HeadlessShell shell {shell::AppFolders {}};
    dispatch::Pools pools;
    dispatch::Dispatcher dispatcher(shell, commands::command_table(), pools);
    shell::Answer answer;

    for (auto _ : state) {
        auto request_json = util::parse_json(k_request_text);
        if (!request_json) {
            state.SkipWithError(request_json.error().message().c_str());
            return;
        }
        shell::InvokeRequest request;
        request.command = (*request_json)["cmd"].get<std::string>();
        request.body = std::move((*request_json)["args"]);
        request.window_label = request_json->value("window", std::string(config::k_main_window_label));
        request.webview_label = request.window_label;
        request.responder = shell::Responder([&answer](shell::Answer a) { answer = std::move(a); });
        if (!dispatcher.handle(request)) {
            state.SkipWithError("command not found");
            return;
        }
        std::string out = std::string(answer.ok ? "{\"ok\":" : "{\"err\":") + answer.json + "}";
        benchmark::DoNotOptimize(out);
    }
    if (answer.json != "null")
        state.SkipWithError("unexpected answer");
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(k_request_text.size()));
}
BENCHMARK(BM_DispatchNoOpSyncCommand);

void BM_NlohmannParseDumpBaseline(benchmark::State& state)
{
    for (auto _ : state) {
        auto value = nlohmann::json::parse(k_request_text);
        auto out = value.dump();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(k_request_text.size()));
}
BENCHMARK(BM_NlohmannParseDumpBaseline);

} // namespace
