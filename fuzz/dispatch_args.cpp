// The dispatcher's argument readers, through the headless shell: every
// request is answered exactly once, the answer is JSON, and what a reader
// accepted reads back the same from the answer (each probe command echoes
// its argument).
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "dispatch/dispatcher.h"
#include "fuzz_check.h"
#include "records/shell.h"
#include "records/sync.h"
#include "records/vault.h"
#include "records/window_session.h"
#include "shell/headless/headless_shell.h"
#include "util/text.h"

namespace {

using dispatch::CommandEntry;
using dispatch::Invocation;
using dispatch::Mode;
using dispatch::Outcome;

// Looks for the argument under the name "value" and sends back what the reader made of it, so the
// answer shows the value after conversion to T and not the raw request text. A refused argument
// leaves through TRY and never reaches ok.
template<typename T>
Outcome echo(Invocation& call)
{
    auto value = TRY(call.arg<T>("value"));
    return dispatch::ok(value);
}

// Same round trip through the optional reader. T is the inner type: the answer holds an optional
// of it, which is why the matching entries in k_stable are spelled with std::optional.
template<typename T>
Outcome echo_optional(Invocation& call)
{
    auto value = TRY(call.optional_arg<T>("value"));
    return dispatch::ok(value);
}

// Every kind of argument the commands read.
constexpr std::array k_probes = {
    CommandEntry {"probe_string_argument", Mode::Sync, echo<std::string>},
    CommandEntry {"probe_optional_string", Mode::Sync, echo_optional<std::string>},
    CommandEntry {"probe_u32_argument", Mode::Sync, echo<std::uint32_t>},
    CommandEntry {"probe_optional_json", Mode::Sync, echo_optional<util::Json>},
    CommandEntry {"probe_optional_i64", Mode::Sync, echo_optional<std::int64_t>},
    CommandEntry {"probe_optional_bool", Mode::Sync, echo_optional<bool>},
    CommandEntry {"probe_string_list", Mode::Sync, echo<std::vector<std::string>>},
    CommandEntry {"probe_write_credentials", Mode::Sync, echo<records::WriteAuthCredentialsInput>},
    CommandEntry {"probe_clear_credentials", Mode::Sync, echo<records::ClearAuthCredentialsInput>},
    CommandEntry {"probe_rotate_secret", Mode::Sync, echo<records::RotateDeviceRefreshSecretInput>},
    CommandEntry {"probe_device_secret", Mode::Sync, echo<records::GetOrCreateDeviceRefreshSecretInput>},
    CommandEntry {"probe_menu_state_input", Mode::Sync, echo<records::WorkspaceMenuStateInput>},
    CommandEntry {"probe_sync_lane_change", Mode::Sync, echo<records::SyncLaneChange>},
    CommandEntry {"probe_notification", Mode::Sync, echo<records::DesktopNotificationRequest>},
    CommandEntry {"probe_window_session", Mode::Sync, echo<records::DesktopWindowSessionEntry>},
};

// The echoed value read again as the probe's type gives the same answer.
template<typename T>
bool echo_is_stable(const std::string& answer)
{
    // Compares texts, not records, so T needs no equality operator. An answer that T cannot read
    // at all counts as unstable too.
    auto again = records::read_from_text<T>(answer);
    return again && records::to_json_text(*again) == answer;
}

using StableCheck = bool (*)(const std::string&);
// Entry n checks the answer of probe n, so both lists must change together and keep the same
// order. The size comes from k_probes: an extra entry here fails to compile, but a missing one
// leaves a null pointer at the end, and a swapped pair compiles unnoticed.
constexpr std::array<StableCheck, k_probes.size()> k_stable = {
    echo_is_stable<std::string>,
    echo_is_stable<std::optional<std::string>>,
    echo_is_stable<std::uint32_t>,
    echo_is_stable<std::optional<util::Json>>,
    echo_is_stable<std::optional<std::int64_t>>,
    echo_is_stable<std::optional<bool>>,
    echo_is_stable<std::vector<std::string>>,
    echo_is_stable<records::WriteAuthCredentialsInput>,
    echo_is_stable<records::ClearAuthCredentialsInput>,
    echo_is_stable<records::RotateDeviceRefreshSecretInput>,
    echo_is_stable<records::GetOrCreateDeviceRefreshSecretInput>,
    echo_is_stable<records::WorkspaceMenuStateInput>,
    echo_is_stable<records::SyncLaneChange>,
    echo_is_stable<records::DesktopNotificationRequest>,
    echo_is_stable<records::DesktopWindowSessionEntry>,
};

// The dispatcher is built from the shell and the pools, so it is declared after them: members are
// built in this order and destroyed in reverse.
struct World {
    shell::HeadlessShell shell {shell::AppFolders {}};
    dispatch::Pools pools;
    dispatch::Dispatcher dispatcher {shell, k_probes, pools};

    World()
    {
        // The handler keeps a pointer to this object, so a World must stay where it was built.
        shell.set_invoke_handler([this](shell::InvokeRequest& r) { return dispatcher.handle(r); });
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size)
{
    // Built on the first input and shared by all later ones, so whatever state the shell and
    // dispatcher hold carries over between runs.
    static World world;
    FuzzedDataProvider input(data, size);
    // The range includes its upper end: with 15 probes, 0 to 14 pick a probe and 15 takes a
    // made-up name from the input.
    std::size_t probe = input.ConsumeIntegralInRange<std::size_t>(0, k_probes.size());
    std::string command = probe < k_probes.size() ? std::string(k_probes[probe].name) : input.ConsumeRandomLengthString(40);
    // Both shells hand over names read from JSON or JavaScript: UTF-8.
    if (!util::is_valid_utf8(command))
        return 0;
    // Has to be drawn before the body, which takes all the bytes that are left.
    bool as_bytes = input.ConsumeBool();
    auto body = input.ConsumeRemainingBytesAsString();

    std::future<shell::Answer> pending;
    if (as_bytes) {
        pending = world.shell.invoke_bytes("main", command, body);
    } else {
        // This route passes a parsed value, so a body that is not JSON ends the run here. The
        // bytes route above passes the body as it is.
        auto args = util::parse_json(body);
        if (!args)
            return 0;
        pending = world.shell.invoke("main", command, std::move(*args));
    }
    // Has to come before the wait below, which allows no time at all: the answer must be ready
    // once the pending work has run.
    world.shell.run_pending();
    FUZZ_CHECK(pending.wait_for(std::chrono::seconds(0)) == std::future_status::ready);
    auto answer = pending.get();
    // Checked for refusals as well as successes, since both carry JSON.
    auto parsed = util::parse_json(answer.json);
    FUZZ_CHECK(parsed);
    if (answer.ok) {
        // A made-up name may be a probe's, too.
        auto named = std::find_if(k_probes.begin(), k_probes.end(), [&](const auto& p) { return p.name == command; });
        // Only the probes are registered, so a success under another name is a broken property.
        // The position found here also picks the check in k_stable.
        FUZZ_CHECK(named != k_probes.end());
        FUZZ_CHECK(k_stable[static_cast<std::size_t>(named - k_probes.begin())](answer.json));
    }
    return 0;
}
