// halvets-invoke: runs commands through the real dispatcher and start-up on
// the headless shell. Reads one JSON request a line from standard input,
// {"cmd": name, "args": {...}, "window": label}, and writes one answer a
// line, {"ok": value} or {"err": value}. Arguments after the program name
// are the launch's own command line (a deep link, say).
//
// Folders come from the environment as for the application (XDG homes,
// HALVETS_RESOURCE_DIR). HALVETS_INVOKE_IDENTIFIER replaces the application
// identifier, so that a ".dev" one runs the driver as a development build
// (credentials in "dev-credentials.json" rather than the keyring).
//
// When the application ends by itself (a command closed its last window,
// say), the driver says so on standard error, answers the next request
// with the failure "the application has exited" and ends; it also ends at
// the end of its input.
//
// With HALVETS_INVOKE_NO_WAIT=1 it sends each request as soon as it has
// read it, without waiting for the answers before, and writes each answer
// as it comes: {"line": N, "ms": T, "ok": value} or {... "err": value},
// N the request's line from 1 and T the milliseconds since it was sent.
// It ends once its input has ended and every request is answered.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stop_token>
#include <string>
#include <thread>

#include "app/run.h"
#include "app/services.h"
#include "auth/vault_sequence.h"
#include "config/window_labels.h"
#include "platform/environment.h"
#include "shell/headless/headless_shell.h"
#include "util/blocking.h"

namespace {

// The request's answer; a request dropped unanswered (its responder gone
// with the loop) reads as the application's end.
const char* const k_exited = "\"the application has exited\"";

shell::Answer answer_of(std::future<shell::Answer> future)
{
    try {
        return future.get();
    } catch (const std::future_error&) {
        return {false, k_exited};
    }
}

// A request the driver can pass on: anything else gets an error line, never
// an exception on the reader thread.
bool well_formed(const util::Json& request)
{
    return request.is_object() && request.contains("cmd") && request["cmd"].is_string()
        && (!request.contains("window") || request["window"].is_string());
}

// Why a line is not a request the driver can pass on; none when it is.
std::optional<std::string> refusal(const util::Result<util::Json>& request)
{
    if (!request)
        return request.error().message();
    if (!well_formed(*request))
        return "a request is an object with a string \"cmd\" and, if given, a string \"window\"";
    return std::nullopt;
}

// A well-formed request's window, command and arguments.
struct Request {
    std::string window;
    std::string cmd;
    util::Json args;
};

Request request_of(const util::Json& json)
{
    return {json.value("window", std::string(config::k_main_window_label)), json["cmd"].get<std::string>(),
        json.contains("args") ? json["args"] : util::Json::object()};
}

// The answer's line: {"ok":value} or {"err":value}.
std::string answer_line(const shell::Answer& answer)
{
    return std::string(answer.ok ? "{\"ok\":" : "{\"err\":") + answer.json + "}";
}

std::string error_json(const std::string& message)
{
    std::string json;
    util::append_json_string(json, message);
    return json;
}

// The requests sent without waiting that have no answer yet, and the one
// writer of standard output their answers share.
class Outstanding {
public:
    // Sends `request` (from input line `line`) and writes its answer when it comes.
    void send(shell::HeadlessShell& headless, std::size_t line, const util::Json& request)
    {
        {
            util::MutexLock lock(m_mutex);
            ++m_count;
        }
        auto call = std::make_shared<Call>(this, line);
        auto [window, cmd, args] = request_of(request);
        headless.invoke(std::move(window), std::move(cmd), std::move(args),
            [call](shell::Answer answer) { call->answered(std::move(answer)); });
    }

    // Writes an answer that needed no request.
    void write(std::size_t line, double ms, const shell::Answer& answer)
    {
        char head[80];
        std::snprintf(head, sizeof head, "{\"line\": %zu, \"ms\": %.3f, \"%s\": ", line, ms, answer.ok ? "ok" : "err");
        auto text = head + answer.json + "}";
        util::MutexLock lock(m_mutex);
        std::cout << text << std::endl;
    }

    void wait_for_all()
    {
        util::MutexLock lock(m_mutex);
        while (m_count > 0)
            m_done.wait(lock);
    }

private:
    // One request on its way; dropped unanswered (its responder gone with
    // the loop), it reads as the application's end.
    struct Call {
        Call(Outstanding* o, std::size_t l) : outstanding(o), line(l) { }
        ~Call()
        {
            if (!settled)
                answered({false, k_exited});
        }
        void answered(shell::Answer answer)
        {
            settled = true;
            outstanding->finish(line, std::chrono::steady_clock::now() - sent, answer);
        }
        Outstanding* outstanding;
        std::size_t line;
        std::chrono::steady_clock::time_point sent = std::chrono::steady_clock::now();
        bool settled = false;
    };

    void finish(std::size_t line, std::chrono::steady_clock::duration took, const shell::Answer& answer)
    {
        write(line, std::chrono::duration<double, std::milli>(took).count(), answer);
        util::MutexLock lock(m_mutex);
        --m_count;
        m_done.notify_all();
    }

    util::Mutex m_mutex;
    util::CondVar m_done;
    std::size_t m_count GUARDED_BY(m_mutex) = 0;
};

// Sends each request as it is read; ends once every one is answered.
void send_without_waiting(shell::HeadlessShell& headless)
{
    Outstanding outstanding;
    std::string text;
    for (std::size_t line = 1; std::getline(std::cin, text); ++line) {
        if (text.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        auto request = util::parse_json(text);
        if (auto refused = refusal(request))
            outstanding.write(line, 0, {false, error_json(*refused)});
        else
            outstanding.send(headless, line, *request);
    }
    outstanding.wait_for_all();
}

// Sends each request once the one before has its answer.
void send_one_at_a_time(shell::HeadlessShell& headless)
{
    std::string line;
    bool exited = false;
    while (!exited && std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        auto request = util::parse_json(line);
        shell::Answer answer;
        if (auto refused = refusal(request)) {
            answer = {false, error_json(*refused)};
        } else {
            auto [window, cmd, args] = request_of(*request);
            answer = answer_of(headless.invoke(std::move(window), std::move(cmd), std::move(args)));
            exited = !answer.ok && answer.json == k_exited;
        }
        std::cout << answer_line(answer) << std::endl;
    }
}

} // namespace

int main(int argc, char** argv)
{
    util::blocking::set_mode(
        util::blocking::mode_from_setting(platform::environment::get("HALVETS_BLOCKING_CHECK").value_or("")));
    std::vector<std::string> args(argv, argv + argc);
    std::string identifier(config::k_identifier);
    if (auto chosen = platform::environment::get_non_empty("HALVETS_INVOKE_IDENTIFIER"))
        identifier = *chosen;
    auto folders = shell::AppFolders::standard(identifier);
    if (!folders) {
        std::cerr << "halvets-invoke: " << folders.error().message() << "\n";
        return 1;
    }
    shell::HeadlessShell shell(std::move(*folders));

    app::RunOptions options;
    options.args = args;
    options.build_context = [identifier] {
        auto context = config::run_context_builder();
        context.config.identifier = identifier;
        return context;
    };
    options.setup_steps = app::standard_setup_steps;
    // Headless: no user input to time. Links still open with GIO's opener.
    options.platform_layers.idle = nullptr;
    // Standard output carries the answers only.
    options.log_output = &std::cerr;
    // Joined before the shell goes: it may still be sending a request.
    std::thread reader;
    bool no_wait = platform::environment::get_non_empty("HALVETS_INVOKE_NO_WAIT") == "1";
    std::stop_source run_ended;
    options.after_setup = [&reader, &run_ended, no_wait](shell::Shell& s) {
        auto& headless = static_cast<shell::HeadlessShell&>(s);
        reader = std::thread([&headless, no_wait, stop = run_ended.get_token()] {
            // Requests go once the vault has opened, so that a start the
            // vault fails ends with that failure even when no request comes.
            if (auto vault = headless.state<auth::VaultSequence>())
                (void)vault->lock().acquire(stop);
            if (no_wait)
                send_without_waiting(headless);
            else
                send_one_at_a_time(headless);
            headless.exit(0);
        });
    };
    int code = app::run(shell, std::move(options));
    run_ended.request_stop();
    if (reader.joinable()) {
        std::cerr << "halvets-invoke: the application has exited" << std::endl;
        reader.join();
    }
    return code;
}
