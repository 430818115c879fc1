/*
 * Drives the dispatcher with a table of small commands and checks which thread runs them, what
 * reaches their bodies and what answer a request gets. Commands report to a Probe through g_probe;
 * answers arrive at a Deliveries responder or at the headless shell's futures. call() takes one
 * request through a new dispatcher and waits for the answer. Tests that look at the state between
 * handling and answering build those pieces themselves and hold the work with a gate or a lock.
 * The pools are declared before the dispatcher, which keeps a reference to them.
 */
#include "dispatch/dispatcher.h"

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell/app_state.h"
#include "shell/headless/headless_shell.h"
#include "util/fair_lock.h"
#include "util/mutex.h"

namespace dispatch {
namespace {

// What the test commands saw. Handlers are plain function pointers, so the
// state they report to is global; the fixture resets it.
struct Probe {
    util::Mutex mutex;
    std::vector<std::string> bodies GUARDED_BY(mutex);
    // The fields from here to on_main_thread carry no lock annotation: tests read them after the
    // answer has arrived, when the body has finished writing them.
    std::string last_key;
    std::optional<std::string> workspace;
    std::optional<std::string> api_url;
    std::uint32_t count = 0;
    std::thread::id thread;
    bool on_main_thread = false;
    // Not valid unless a test sets it, and then list_halvets_roots runs straight through.
    std::shared_future<void> async_gate;

    // Returns a copy, so the caller can compare the names without holding the lock.
    std::vector<std::string> seen()
    {
        util::MutexLock lock(mutex);
        return bodies;
    }

    // Clears the names only; the arguments and thread recorded by an earlier command stay.
    void forget()
    {
        util::MutexLock lock(mutex);
        bodies.clear();
    }

    // Commands call this after their TRY lines, so an empty `bodies` shows that a refused argument
    // or an absent state ended the command first.
    void ran(const std::string& name, Invocation& call)
    {
        util::MutexLock lock(mutex);
        bodies.push_back(name);
        thread = std::this_thread::get_id();
        on_main_thread = call.shell().is_main_thread();
    }
};

// Null outside a test: the fixture points it at its own probe and clears it again, so a handler
// must not run without the fixture.
Probe* g_probe = nullptr;

Outcome get_auth_secret(Invocation& call)
{
    auto key = TRY(call.arg<std::string>("key"));
    g_probe->last_key = key;
    g_probe->ran("get_auth_secret", call);
    return ok(key);
}

Outcome list_halvets_roots(Invocation& call)
{
    auto workspace = TRY(call.optional_arg<std::string>("workspace"));
    auto api_url = TRY(call.optional_arg<std::string>("apiUrl"));
    // A body held here has read its arguments but reported nothing yet.
    if (g_probe->async_gate.valid())
        g_probe->async_gate.wait();
    {
        // ran() below locks the same mutex, so this scope has to let it go first.
        util::MutexLock lock(g_probe->mutex);
        g_probe->workspace = workspace;
        g_probe->api_url = api_url;
    }
    g_probe->ran("list_halvets_roots", call);
    return ok_null();
}

Outcome report_app_badge_count(Invocation& call)
{
    auto count = TRY(call.arg<std::uint32_t>("count"));
    g_probe->count = count;
    g_probe->ran("report_app_badge_count", call);
    return ok_null();
}

Outcome take_launch_deep_links(Invocation& call)
{
    // The string is the field name that the failure quotes when no such state is managed.
    auto state = TRY(call.state<shell::LaunchDeepLinks>("state"));
    g_probe->ran("take_launch_deep_links", call);
    // The result is built before `lock` is destroyed, so the links are read under their mutex.
    util::MutexLock lock(state->mutex);
    return ok(state->links);
}

Outcome write_auth_credentials(Invocation& call)
{
    g_probe->ran("write_auth_credentials", call);
    return fail_value(Json {{"kind", "conflict"}, {"revision", 4}});
}

Outcome delete_auth_secret(Invocation& call)
{
    g_probe->ran("delete_auth_secret", call);
    return fail_message("The vault is locked");
}

Outcome show_app_menu(Invocation& call)
{
    g_probe->ran("show_app_menu", call);
    // Derives from std::exception, so its text ends up in the failure message.
    throw std::runtime_error("menu exploded");
}

Outcome check_cli_status(Invocation& call)
{
    g_probe->ran("check_cli_status", call);
    // Not a std::exception, so it reaches the catch-all branch of run_command(), whose message has
    // no cause to give.
    throw 42;
}

// The one lock that folder commands queue on, first come first served.
struct FolderLock {
    util::FairLock lock;
    util::Mutex mutex;
    std::vector<std::uint32_t> finished GUARDED_BY(mutex);
};

Outcome wait_for_folder_lock(Invocation& call)
{
    auto index = TRY(call.arg<std::uint32_t>("index"));
    auto folder = TRY(call.state<FolderLock>("folder"));
    // The unnamed Guard holds the fair lock until the callback ends, so the index is recorded and
    // the answer settled before the next waiter has its turn. The callback owns the answer and is
    // `mutable` because settle() is not const.
    folder->lock.acquire_async([folder, index, answer = call.defer()](util::FairLock::Guard) mutable {
        {
            util::MutexLock lock(folder->mutex);
            folder->finished.push_back(index);
        }
        answer.settle(ok(index));
    });
    // This return value is not sent: the answer was deferred and lives on in the callback, so
    // run_command() leaves the request to it.
    return answered_later();
}

Outcome noop_async_command(Invocation&) { return ok_null(); }

Outcome drop_deferred_answer(Invocation& call)
{
    // Destroyed as the body returns, while the thread's record still names this body. The
    // destructor only marks the drop, and run_command() turns the apparent success into a failure.
    auto answer = call.defer();
    return answered_later();
}

// Keeps an answer beyond its body, so that the test decides when and on which thread it is
// settled. There is one slot: a second emplace() would destroy, and so drop, an answer still in
// it.
std::optional<DeferredAnswer> g_stashed;

Outcome stash_deferred_answer(Invocation& call)
{
    g_stashed.emplace(call.defer());
    return answered_later();
}

Outcome throw_after_deferring(Invocation& call)
{
    // Unwinding destroys the answer and marks it dropped before the exception is caught, so the
    // request fails with the exception's message and is settled only once.
    [[maybe_unused]] auto answer = call.defer();
    throw std::runtime_error("lock exploded");
}

// Answers from the blocking pool as `mode` says: a value, an error, or an
// exception answered by the task failure `mode` names.
Outcome answer_from_blocking(Invocation& call)
{
    auto mode = TRY(call.arg<std::string>("mode"));
    // The modes value, error, throw and throw_int have no branch of their own and share the last
    // failure, with the prefix "Probe task failed: ".
    TaskFailure failure = mode == "fixed" ? TaskFailure::fixed("It stopped")
        : mode == "shaped"
        ? TaskFailure::shaped("Shaped task failed: ",
              [](std::string text) { return Failure::structured(Json {{"code", "x"}, {"message", text}}); })
        : mode == "command" ? TaskFailure::of_command(call.command())
                            : TaskFailure("Probe task failed: ");
    // Taken before the work is handed over, so the task can tell whether it really left the worker
    // thread.
    auto worker = std::this_thread::get_id();
    return call.answer_on_blocking(std::move(failure), [mode, worker]() -> util::Result<std::string> {
        if (std::this_thread::get_id() == worker)
            return util::fail(util::Error::internal("ran on the worker"));
        if (mode == "value")
            return std::string("done");
        if (mode == "error")
            return util::fail(util::Error::io("disk full"));
        if (mode == "throw_int")
            throw 42;
        // Reached by throw, fixed, shaped and command alike. The exception is the same, so their
        // answers differ only through the TaskFailure chosen above.
        throw std::runtime_error("boom");
    });
}

// Blocking work that holds until the probe's gate opens.
Outcome hold_on_blocking(Invocation& call)
{
    // The future must be valid, so a test sets async_gate before it sends this command. The task
    // waits on its own copy and does not touch the probe.
    auto gate = g_probe->async_gate;
    return call.answer_on_blocking("Hold task failed: ", [gate] { gate.wait(); });
}

// Static storage lets the table outlive each dispatcher built on it. A name needs 13 to 37 bytes
// or find() never reaches it; show_app_menu has exactly 13.
constexpr std::array k_table = {
    CommandEntry {"get_auth_secret", Mode::Sync, get_auth_secret},
    CommandEntry {"list_halvets_roots", Mode::Async, list_halvets_roots},
    CommandEntry {"report_app_badge_count", Mode::Sync, report_app_badge_count},
    CommandEntry {"take_launch_deep_links", Mode::Sync, take_launch_deep_links},
    CommandEntry {"write_auth_credentials", Mode::Sync, write_auth_credentials},
    CommandEntry {"delete_auth_secret", Mode::Sync, delete_auth_secret},
    CommandEntry {"show_app_menu", Mode::Sync, show_app_menu},
    CommandEntry {"check_cli_status", Mode::Async, check_cli_status},
    CommandEntry {"wait_for_folder_lock", Mode::Async, wait_for_folder_lock},
    CommandEntry {"noop_async_command", Mode::Async, noop_async_command},
    CommandEntry {"drop_deferred_answer", Mode::Sync, drop_deferred_answer},
    CommandEntry {"stash_deferred_answer", Mode::Sync, stash_deferred_answer},
    CommandEntry {"throw_after_deferring", Mode::Async, throw_after_deferring},
    CommandEntry {"answer_from_blocking", Mode::Async, answer_from_blocking},
    CommandEntry {"hold_on_blocking", Mode::Async, hold_on_blocking},
};

// The answers one request received; more than one is a bug.
struct Deliveries {
    util::Mutex mutex;
    std::vector<shell::Answer> answers GUARDED_BY(mutex);
    // Lets a test wait for an answer that comes from another thread.
    std::promise<void> first;

    // The callback keeps a plain pointer to this object, so the Deliveries must stay alive as long
    // as the responder can still be settled.
    shell::Responder responder()
    {
        return shell::Responder([this](shell::Answer answer) {
            util::MutexLock lock(mutex);
            answers.push_back(std::move(answer));
            // Only the first answer may set the promise, because a second set_value() throws.
            // Further answers are still counted in `answers`.
            if (answers.size() == 1)
                first.set_value();
        });
    }
};

// Without a body the request carries an empty object, that is, no arguments. The responder is left
// for the caller to set.
shell::InvokeRequest make_request(std::string command, std::variant<Json, shell::BytesBody> body = Json::object())
{
    shell::InvokeRequest request;
    request.command = std::move(command);
    request.body = std::move(body);
    request.window_label = "main";
    request.webview_label = "main";
    return request;
}

// A request whose answers go to `deliveries`.
shell::InvokeRequest recorded_request(std::string command, const std::shared_ptr<Deliveries>& deliveries)
{
    // Passes no arguments, so it suits commands that have no required key.
    auto request = make_request(std::move(command));
    request.responder = deliveries->responder();
    return request;
}

class DispatcherTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so the probe starts empty every time.
    DispatcherTest() { g_probe = &m_probe; }
    ~DispatcherTest() override { g_probe = nullptr; }

    // Hands the request to a dispatcher on this (the main) thread, as the
    // shell would, and returns its one answer. The pools are joined before
    // the deliveries are counted, so a late second one cannot hide.
    shell::Answer call(std::string command, std::variant<Json, shell::BytesBody> body = Json::object())
    {
        auto deliveries = std::make_shared<Deliveries>();
        auto settled = deliveries->first.get_future();
        auto request = make_request(std::move(command), std::move(body));
        request.responder = deliveries->responder();
        {
            Pools pools;
            Dispatcher dispatcher(m_shell, k_table, pools);
            if (!dispatcher.handle(request))
                return {false, "not handled"};
            // Wait inside the scope: the dispatcher is destroyed before the pools and closes its
            // gate, and a deferred answer settled after that would deliver nothing.
            settled.wait();
        }
        util::MutexLock lock(deliveries->mutex);
        EXPECT_EQ(deliveries->answers.size(), 1u) << "settled exactly once";
        return deliveries->answers.front();
    }

    // Answers are compared as JSON text, so an expected message is quoted and escaped first: the
    // text busy becomes "busy" with the quotes included.
    static std::string message(const std::string& text)
    {
        std::string json;
        util::append_json_string(json, text);
        return json;
    }

    Probe m_probe;
    shell::HeadlessShell m_shell {shell::AppFolders {}};
};

TEST_F(DispatcherTest, NamesThatAreNotCommandsAreNotFound)
{
    const std::string cases[] = {
        "",
        "get_auth",                                  // cut, and shorter than any command
        "get_auth_secre",                            // cut
        "get_auth_secret ",                          // trailing blank
        " get_auth_secret",                          // leading blank
        "Get_auth_secret",                           // capital letter
        "GET_AUTH_SECRET",
        "show_app_menu_",
        "inspect_halvet_repository_destination_too", // longer than any command
        std::string(38, 'a'),
    };
    for (const auto& name : cases) {
        Pools pools;
        Dispatcher dispatcher(m_shell, k_table, pools);
        // The names go through the shell because handle() only returns false for an unknown one
        // and settles nothing; the "not found" answer comes from the shell.
        m_shell.set_invoke_handler([&](shell::InvokeRequest& r) { return dispatcher.handle(r); });
        auto answer = m_shell.invoke("main", name);
        m_shell.run_pending();
        auto got = answer.get();
        EXPECT_FALSE(got.ok) << '"' << name << '"';
        EXPECT_EQ(got.json, message("Command " + name + " not found")) << '"' << name << '"';
        // The handler refers to this round's dispatcher, so it is removed before that dispatcher
        // is destroyed.
        m_shell.set_invoke_handler(nullptr);
    }
    EXPECT_TRUE(m_probe.seen().empty());
}

TEST_F(DispatcherTest, FindMatchesExactNamesOnly)
{
    Pools pools;
    Dispatcher dispatcher(m_shell, k_table, pools);
    for (const auto& entry : k_table) {
        auto found = dispatcher.find(entry.name);
        ASSERT_NE(found, nullptr) << entry.name;
        EXPECT_EQ(found->name, entry.name);
    }
    // These 14 bytes are within the allowed lengths and the first 13 match a command, so the
    // comparison of sizes is what refuses them.
    EXPECT_EQ(dispatcher.find(std::string_view("show_app_menu\0", 14)), nullptr);
}

struct ArgsCase {
    const char* command;
    Json args;
    const char* answer; // the JSON text of the answer
};

TEST_F(DispatcherTest, AcceptedArgumentsReachTheBody)
{
    // Unknown keys are ignored, an empty string counts as a value, and the two counts are the ends
    // of the 32-bit range.
    const ArgsCase cases[] = {
        {"get_auth_secret", {{"key", "token"}}, R"("token")"},
        {"get_auth_secret", {{"key", ""}}, R"("")"},
        {"get_auth_secret", {{"key", "token"}, {"extra", 5}, {"more", {1, 2}}}, R"("token")"},
        {"report_app_badge_count", {{"count", 0}}, "null"},
        {"report_app_badge_count", {{"count", 4294967295u}}, "null"},
        {"list_halvets_roots", Json::object(), "null"},
        {"list_halvets_roots", {{"workspace", nullptr}, {"apiUrl", nullptr}}, "null"},
        {"list_halvets_roots", {{"workspace", "w"}, {"apiUrl", "https://api"}, {"unused", true}}, "null"},
    };
    for (const auto& c : cases) {
        // The probe is shared by all rows, so the previous row's name has to go before the exact
        // comparison below.
        m_probe.forget();
        auto got = call(c.command, c.args);
        EXPECT_TRUE(got.ok) << c.command << " " << c.args.dump() << ": " << got.json;
        EXPECT_EQ(got.json, c.answer) << c.command << " " << c.args.dump();
        EXPECT_EQ(m_probe.seen(), std::vector<std::string> {c.command}) << c.command << " " << c.args.dump();
    }
}

TEST_F(DispatcherTest, OptionalArgumentsGiveNoneWhenAbsentOrNull)
{
    // One key is null and the other absent; both have to read as no value.
    call("list_halvets_roots", Json {{"workspace", nullptr}});
    EXPECT_EQ(m_probe.workspace, std::nullopt);
    EXPECT_EQ(m_probe.api_url, std::nullopt);

    call("list_halvets_roots", Json {{"workspace", "team"}, {"apiUrl", "https://api"}});
    EXPECT_EQ(m_probe.workspace, std::optional<std::string>("team"));
    EXPECT_EQ(m_probe.api_url, std::optional<std::string>("https://api"));
}

TEST_F(DispatcherTest, UnsignedArgumentsAcceptTheWhole32BitRange)
{
    // Built in code (signed 0) and parsed from text (unsigned) alike.
    const Json accepted[] = {Json {{"count", 0}}, *util::parse_json(R"({"count":0})"),
        *util::parse_json(R"({"count":4294967295})")};
    for (const auto& args : accepted) {
        // No case sends 7, so a body that never stored its count cannot pass for one that received
        // 0.
        m_probe.count = 7;
        auto got = call("report_app_badge_count", args);
        EXPECT_TRUE(got.ok) << args.dump() << ": " << got.json;
        EXPECT_EQ(m_probe.count, args["count"].get<std::uint32_t>()) << args.dump();
    }
}

TEST_F(DispatcherTest, RefusedArgumentsFailBeforeTheBodyRuns)
{
    // Here `answer` holds the plain message, which message() turns into JSON text for the
    // comparison. The key lookup is exact, so `Key` does not stand in for `key`. In the row with a
    // false apiUrl the first argument is accepted, and the second still stops the command before
    // it reports.
    const ArgsCase cases[] = {
        {"get_auth_secret", Json::object(),
            "invalid args `key` for command `get_auth_secret`: command get_auth_secret missing required key key"},
        {"get_auth_secret", {{"Key", "token"}},
            "invalid args `key` for command `get_auth_secret`: command get_auth_secret missing required key key"},
        {"get_auth_secret", {{"key", 5}},
            "invalid args `key` for command `get_auth_secret`: invalid type: integer `5`, expected a string"},
        {"get_auth_secret", {{"key", nullptr}},
            "invalid args `key` for command `get_auth_secret`: invalid type: null, expected a string"},
        // Arguments that are not an object have no keys at all.
        {"get_auth_secret", Json::array({"token"}),
            "invalid args `key` for command `get_auth_secret`: command get_auth_secret missing required key key"},
        {"get_auth_secret", "key",
            "invalid args `key` for command `get_auth_secret`: command get_auth_secret missing required key key"},
        {"get_auth_secret", nullptr,
            "invalid args `key` for command `get_auth_secret`: command get_auth_secret missing required key key"},
        {"list_halvets_roots", {{"workspace", 1}},
            "invalid args `workspace` for command `list_halvets_roots`: invalid type: integer `1`, expected a string"},
        {"list_halvets_roots", {{"workspace", "w"}, {"apiUrl", false}},
            "invalid args `apiUrl` for command `list_halvets_roots`: invalid type: boolean `false`, expected a string"},
        {"report_app_badge_count", Json::object(),
            "invalid args `count` for command `report_app_badge_count`: command report_app_badge_count missing "
            "required key count"},
    };
    for (const auto& c : cases) {
        m_probe.forget();
        auto got = call(c.command, c.args);
        EXPECT_FALSE(got.ok) << c.command << " " << c.args.dump();
        EXPECT_EQ(got.json, message(c.answer)) << c.command << " " << c.args.dump();
        EXPECT_TRUE(m_probe.seen().empty()) << c.command << " " << c.args.dump();
    }
}

TEST_F(DispatcherTest, CountOutside32BitsIsRefused)
{
    // A whole number outside the range is an "invalid value", anything else an "invalid type".
    // 4294967296 is one more than the largest accepted count.
    const struct {
        Json count;
        const char* cause;
    } cases[] = {
        {4294967296ull, "invalid value: integer `4294967296`, expected u32"},
        {-1, "invalid value: integer `-1`, expected u32"},
        {1.5, "invalid type: floating point `1.5`, expected u32"},
        {"3", "invalid type: string \"3\", expected u32"},
    };
    for (const auto& c : cases) {
        m_probe.forget();
        auto got = call("report_app_badge_count", Json {{"count", c.count}});
        EXPECT_FALSE(got.ok) << c.count.dump();
        EXPECT_EQ(got.json, message(std::string("invalid args `count` for command `report_app_badge_count`: ") + c.cause))
            << c.count.dump();
        EXPECT_TRUE(m_probe.seen().empty()) << c.count.dump();
    }
}

TEST_F(DispatcherTest, BytesPayloadFailsAtTheFirstRequiredKey)
{
    // The content of the bytes does not matter: lookup() refuses a required key on the kind of
    // body alone.
    auto got = call("get_auth_secret", shell::BytesBody {"\x00\x01"});
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.json,
        message("invalid args `key` for command `get_auth_secret`: command get_auth_secret expected a value for key "
                "key but the IPC call used a bytes payload"));
    EXPECT_TRUE(m_probe.seen().empty());
}

TEST_F(DispatcherTest, MissingManagedStateIsNamedInTheFailure)
{
    auto got = call("take_launch_deep_links");
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.json,
        message("state not managed for field `state` on command `take_launch_deep_links`. You must call "
                "`.manage()` before using this command"));
    // The state is fetched before the command reports, so its absence leaves no name behind.
    EXPECT_TRUE(m_probe.seen().empty());

    auto links = std::make_shared<shell::LaunchDeepLinks>();
    {
        util::MutexLock lock(links->mutex);
        links->links = {"halvets://a"};
    }
    m_shell.manage(links);
    // The state belongs to the shell, not to the dispatcher, so the new dispatcher made by this
    // call finds it.
    got = call("take_launch_deep_links");
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.json, R"(["halvets://a"])");
}

TEST_F(DispatcherTest, FailuresReachThePageAsTheBodyGaveThem)
{
    // The body fails with a JSON value, which has to arrive as an object and not as a string
    // holding its text.
    auto structured = call("write_auth_credentials");
    EXPECT_FALSE(structured.ok);
    EXPECT_EQ(structured.json, R"({"kind":"conflict","revision":4})");

    auto text = call("delete_auth_secret");
    EXPECT_FALSE(text.ok);
    EXPECT_EQ(text.json, message("The vault is locked"));
}

TEST_F(DispatcherTest, BodyThatThrowsSettlesWithAFailureMessage)
{
    // One command is synchronous and throws a std::exception, the other runs on a worker and
    // throws an int. In both cases the message has to name the command.
    for (const char* command : {"show_app_menu", "check_cli_status"}) {
        auto got = call(command);
        EXPECT_FALSE(got.ok) << command;
        auto value = util::parse_json(got.json);
        ASSERT_TRUE(value) << command;
        ASSERT_TRUE(value->is_string()) << command << ": " << got.json;
        EXPECT_NE(value->get<std::string>().find(command), std::string::npos) << got.json;
    }
    EXPECT_NE(call("show_app_menu").json.find("menu exploded"), std::string::npos);
}

TEST_F(DispatcherTest, SyncCommandRunsOnTheMainThreadAndAnswersBeforeHandleReturns)
{
    Deliveries deliveries;
    auto request = make_request("get_auth_secret", Json {{"key", "k"}});
    request.responder = deliveries.responder();
    Pools pools;
    Dispatcher dispatcher(m_shell, k_table, pools);

    ASSERT_TRUE(dispatcher.handle(request));

    // No wait is needed: a synchronous command has settled by now, and an absent answer would show
    // up as a size of 0.
    util::MutexLock lock(deliveries.mutex);
    ASSERT_EQ(deliveries.answers.size(), 1u);
    EXPECT_EQ(deliveries.answers[0].json, R"("k")");
    EXPECT_EQ(m_probe.thread, std::this_thread::get_id());
    EXPECT_TRUE(m_probe.on_main_thread);
}

TEST_F(DispatcherTest, AsyncCommandRunsOnAWorkerAndAnswersAfterHandleReturns)
{
    std::promise<void> open_gate;
    // Set before the request is handled, since the worker may read the gate as soon as the task is
    // posted.
    m_probe.async_gate = open_gate.get_future().share();
    auto deliveries = std::make_shared<Deliveries>();
    auto settled = deliveries->first.get_future();
    auto request = recorded_request("list_halvets_roots", deliveries);
    Pools pools;
    Dispatcher dispatcher(m_shell, k_table, pools);

    ASSERT_TRUE(dispatcher.handle(request));
    {
        // This check does not depend on timing: the body cannot answer while the gate is closed,
        // whether or not a worker has started it.
        util::MutexLock lock(deliveries->mutex);
        EXPECT_TRUE(deliveries->answers.empty()) << "the body waits for the gate";
    }
    open_gate.set_value();
    settled.wait();

    util::MutexLock lock(deliveries->mutex);
    ASSERT_EQ(deliveries->answers.size(), 1u);
    EXPECT_EQ(deliveries->answers[0].json, "null");
    // Reading the probe without its lock is in order here, as the answer was sent after the body
    // had written these fields.
    EXPECT_NE(m_probe.thread, std::this_thread::get_id());
    EXPECT_FALSE(m_probe.on_main_thread);
}

TEST_F(DispatcherTest, AsyncCommandsThroughTheShellAnswerEveryRequestOnce)
{
    Pools pools;
    Dispatcher dispatcher(m_shell, k_table, pools);
    m_shell.set_invoke_handler([&](shell::InvokeRequest& r) { return dispatcher.handle(r); });
    std::vector<std::future<shell::Answer>> answers;
    // All requests are queued before any is handled, so several bodies may run at once and share
    // the probe; that is why its recording is locked.
    for (int i = 0; i < 16; ++i)
        answers.push_back(m_shell.invoke("main", "list_halvets_roots", Json {{"workspace", std::to_string(i)}}));
    // Hands the queued requests to the dispatcher on this thread. Without it the get() calls below
    // would wait forever.
    m_shell.run_pending();
    for (auto& answer : answers) {
        auto got = answer.get();
        EXPECT_TRUE(got.ok);
        EXPECT_EQ(got.json, "null");
    }
    m_shell.set_invoke_handler(nullptr);
}

TEST_F(DispatcherTest, CommandsWaitingOnAFairLockHoldNoWorkerAndFinishInArrivalOrder)
{
    auto folder = std::make_shared<FolderLock>();
    m_shell.manage(folder);
    Pools pools;
    Dispatcher dispatcher(m_shell, k_table, pools);
    m_shell.set_invoke_handler([&](shell::InvokeRequest& r) { return dispatcher.handle(r); });
    // Holding the lock from the test makes every command queue behind it until the release below.
    auto held = folder->lock.try_acquire();
    ASSERT_TRUE(held);

    constexpr std::uint32_t k_waiters = 32; // eight times the workers
    std::vector<std::future<shell::Answer>> waiting;
    for (std::uint32_t i = 0; i < k_waiters; ++i) {
        waiting.push_back(m_shell.invoke("main", "wait_for_folder_lock", Json {{"index", i}}));
        // This only posts the command, and a worker joins the lock's queue some time later.
        // Waiting for the count to reach i + 1 fixes the arrival order; otherwise two workers
        // could join in either order.
        m_shell.run_pending();
        // Each arrives at the lock before the next is sent.
        while (folder->lock.waiting() != i + 1)
            std::this_thread::yield();
    }

    // Needs a free worker while all 32 commands wait. Had they kept their workers, get() would not
    // return.
    auto noop = m_shell.invoke("main", "noop_async_command");
    m_shell.run_pending();
    auto got = noop.get();
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.json, "null");
    // A zero timeout only looks at the state, so this shows that no waiter was answered before the
    // release.
    for (auto& answer : waiting)
        EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    // Starts the chain: each callback gives the lock back as it ends, which lets the next waiter
    // run.
    held->release();
    std::vector<std::uint32_t> expected;
    for (std::uint32_t i = 0; i < k_waiters; ++i) {
        auto answer = waiting[i].get();
        EXPECT_TRUE(answer.ok) << i;
        EXPECT_EQ(answer.json, std::to_string(i));
        expected.push_back(i);
    }
    util::MutexLock lock(folder->mutex);
    EXPECT_EQ(folder->finished, expected);
    m_shell.set_invoke_handler(nullptr);
}

TEST_F(DispatcherTest, BlockingWorkAnswersItsResultOrItsTaskFailure)
{
    // An error that the task returns reaches the page without a prefix, while a thrown exception
    // is worded by its TaskFailure. An int has no text to give, so "unknown error" takes its
    // place.
    const struct Case {
        const char* mode;
        bool ok;
        std::string json;
    } cases[] = {
        {"value", true, R"("done")"},
        {"error", false, message("disk full")},
        {"throw", false, message("Probe task failed: boom")},
        {"throw_int", false, message("Probe task failed: unknown error")},
        {"fixed", false, message("It stopped")},
        {"shaped", false, R"({"code":"x","message":"Shaped task failed: boom"})"},
        {"command", false, message("Command answer_from_blocking failed: boom")},
    };
    for (const auto& c : cases) {
        auto got = call("answer_from_blocking", Json {{"mode", c.mode}});
        EXPECT_EQ(got.ok, c.ok) << c.mode;
        EXPECT_EQ(got.json, c.json) << c.mode;
    }
}

TEST_F(DispatcherTest, BlockingWorkHoldsNoWorker)
{
    std::promise<void> open_gate;
    // hold_on_blocking waits on this gate, so it has to be in place before the first command is
    // sent.
    m_probe.async_gate = open_gate.get_future().share();
    Pools pools;
    Dispatcher dispatcher(m_shell, k_table, pools);
    m_shell.set_invoke_handler([&](shell::InvokeRequest& r) { return dispatcher.handle(r); });

    // Twice the workers, and as many as the blocking pool starts with.
    std::vector<std::future<shell::Answer>> held;
    for (int i = 0; i < 8; ++i)
        held.push_back(m_shell.invoke("main", "hold_on_blocking"));
    // The first command needs a free worker. The second also needs a thread for blocking work
    // beyond the eight that are held, so the blocking pool has to grow.
    auto noop = m_shell.invoke("main", "noop_async_command");
    auto value = m_shell.invoke("main", "answer_from_blocking", Json {{"mode", "value"}});
    m_shell.run_pending();
    // Both answer while every held one still waits for the gate.
    EXPECT_TRUE(noop.get().ok);
    EXPECT_EQ(value.get().json, R"("done")");
    for (auto& answer : held)
        EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    // Opened before the pools are destroyed: their threads are joined, and one still waiting at
    // the gate would never end.
    open_gate.set_value();
    for (auto& answer : held)
        EXPECT_EQ(answer.get().json, "null");
    m_shell.set_invoke_handler(nullptr);
}

TEST_F(DispatcherTest, ADeferredAnswerThatIsNeverSettledFailsTheRequest)
{
    struct Case {
        const char* command;
        const char* failure;
    };
    // Both bodies drop the answer before they end. The first returned normally and gets the
    // dropped-answer message; the second threw, and its own message takes precedence.
    const Case cases[] = {
        {"drop_deferred_answer", "Command drop_deferred_answer failed: its answer was dropped"},
        {"throw_after_deferring", "Command throw_after_deferring failed: lock exploded"},
    };
    for (const auto& c : cases) {
        auto got = call(c.command);
        EXPECT_FALSE(got.ok) << c.command;
        EXPECT_EQ(got.json, message(c.failure)) << c.command;
    }
}

TEST_F(DispatcherTest, ADeferredAnswerSettlesOnceFromAnyThread)
{
    struct Case {
        const char* name;
        std::function<void(DeferredAnswer&)> finish;
        bool ok;
        const char* json;
    };
    const Case cases[] = {
        {"settled twice", [](DeferredAnswer& answer) {
             // The first settle() moves the gate out of the answer, so the second finds none,
             // returns false and 2 is never sent.
             EXPECT_TRUE(answer.settle(ok(std::uint32_t {1})));
             EXPECT_FALSE(answer.settle(ok(std::uint32_t {2})));
         }, true, "1"},
        {"failure", [](DeferredAnswer& answer) { answer.settle(fail_message("busy")); }, false, "\"busy\""},
        {"dropped", [](DeferredAnswer&) { }, false, "\"Command stash_deferred_answer failed: its answer was dropped\""},
    };
    for (const auto& c : cases) {
        auto deliveries = std::make_shared<Deliveries>();
        auto settled = deliveries->first.get_future();
        auto request = recorded_request("stash_deferred_answer", deliveries);
        {
            Pools pools;
            Dispatcher dispatcher(m_shell, k_table, pools);
            ASSERT_TRUE(dispatcher.handle(request));
            ASSERT_TRUE(g_stashed);
            {
                util::MutexLock lock(deliveries->mutex);
                // The body has returned by now, but its answer is still stashed, so nothing may
                // have been sent.
                EXPECT_TRUE(deliveries->answers.empty()) << c.name;
            }
            // No command body runs on the new thread, so an answer left unsettled there is not
            // taken for one dropped by its body: its destructor sends the failure itself.
            std::thread([&c, answer = std::move(*g_stashed)]() mutable { c.finish(answer); }).join();
            // The slot still holds the moved-from answer. Its gate is null, so destroying it sends
            // nothing.
            g_stashed.reset();
            // Waits while the dispatcher is alive, since its destructor closes the gate that the
            // answer has to pass.
            settled.wait();
        }
        util::MutexLock lock(deliveries->mutex);
        ASSERT_EQ(deliveries->answers.size(), 1u) << c.name;
        EXPECT_EQ(deliveries->answers[0].ok, c.ok) << c.name;
        EXPECT_EQ(deliveries->answers[0].json, c.json) << c.name;
    }
}

TEST_F(DispatcherTest, ADeferredAnswerSettledAfterTheDispatcherIsGoneDeliversNothing)
{
    // Covers both ways to finish late: an explicit settle() and a plain drop in the destructor.
    for (bool settle : {true, false}) {
        auto deliveries = std::make_shared<Deliveries>();
        auto request = recorded_request("stash_deferred_answer", deliveries);
        {
            Pools pools;
            Dispatcher dispatcher(m_shell, k_table, pools);
            ASSERT_TRUE(dispatcher.handle(request));
        }
        // The pools and the dispatcher are gone, but the stashed answer shares the gate, which is
        // now closed.
        ASSERT_TRUE(g_stashed);
        if (settle) {
            EXPECT_FALSE(g_stashed->settle(ok_null()));
        }
        // After an explicit settle() this does nothing more; otherwise the destructor tries to
        // settle and meets the closed gate. The slot is emptied while `deliveries` still exists,
        // because the responder inside points to it.
        g_stashed.reset();
        util::MutexLock lock(deliveries->mutex);
        EXPECT_TRUE(deliveries->answers.empty()) << settle;
    }
}

} // namespace
} // namespace dispatch
