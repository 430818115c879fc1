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
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "app/run.h"
#include "app/services.h"
#include "config/window_labels.h"
#include "shell/headless/headless_shell.h"

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv, argv + argc);
    std::string identifier(config::k_identifier);
    if (const char* chosen = std::getenv("HALVETS_INVOKE_IDENTIFIER"); chosen && *chosen)
        identifier = chosen;
    shell::HeadlessShell shell(shell::AppFolders::standard(identifier));

    app::RunOptions options;
    options.args = args;
    options.build_context = [identifier] {
        auto context = config::run_context_builder();
        context.config.identifier = identifier;
        return context;
    };
    options.services = app::default_services();
    // Standard output carries the answers only.
    options.log_output = &std::cerr;
    options.after_setup = [](shell::Shell& s) {
        auto& headless = static_cast<shell::HeadlessShell&>(s);
        std::thread([&headless] {
            std::string line;
            while (std::getline(std::cin, line)) {
                if (line.find_first_not_of(" \t\r") == std::string::npos)
                    continue;
                auto request = util::parse_json(line);
                std::string out;
                if (!request || !request->is_object() || !request->contains("cmd") || !(*request)["cmd"].is_string()) {
                    out = "{\"err\":";
                    util::append_json_string(out, request ? "a request is an object with a string \"cmd\"" : request.error().message());
                    out += "}";
                } else {
                    auto window = request->value("window", std::string(config::k_main_window_label));
                    auto answer = headless.invoke(window, (*request)["cmd"].get<std::string>(),
                        request->contains("args") ? (*request)["args"] : util::Json::object()).get();
                    out = std::string(answer.ok ? "{\"ok\":" : "{\"err\":") + answer.json + "}";
                }
                std::cout << out << std::endl;
            }
            headless.exit(0);
        }).detach();
    };
    return app::run(shell, std::move(options));
}
