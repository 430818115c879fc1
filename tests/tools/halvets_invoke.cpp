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
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "app/run.h"
#include "app/services.h"
#include "config/window_labels.h"
#include "platform/environment.h"
#include "shell/headless/headless_shell.h"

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

} // namespace

int main(int argc, char** argv)
{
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
    options.after_setup = [&reader](shell::Shell& s) {
        auto& headless = static_cast<shell::HeadlessShell&>(s);
        reader = std::thread([&headless] {
            std::string line;
            bool exited = false;
            while (!exited && std::getline(std::cin, line)) {
                if (line.find_first_not_of(" \t\r") == std::string::npos)
                    continue;
                auto request = util::parse_json(line);
                std::string out;
                if (!request || !well_formed(*request)) {
                    out = "{\"err\":";
                    util::append_json_string(out, request
                            ? "a request is an object with a string \"cmd\" and, if given, a string \"window\""
                            : request.error().message());
                    out += "}";
                } else {
                    auto window = request->value("window", std::string(config::k_main_window_label));
                    auto answer = answer_of(headless.invoke(window, (*request)["cmd"].get<std::string>(),
                        request->contains("args") ? (*request)["args"] : util::Json::object()));
                    out = std::string(answer.ok ? "{\"ok\":" : "{\"err\":") + answer.json + "}";
                    exited = !answer.ok && answer.json == k_exited;
                }
                std::cout << out << std::endl;
            }
            headless.exit(0);
        });
    };
    int code = app::run(shell, std::move(options));
    if (reader.joinable()) {
        std::cerr << "halvets-invoke: the application has exited" << std::endl;
        reader.join();
    }
    return code;
}
