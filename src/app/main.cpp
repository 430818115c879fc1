// The Halvets desktop executable: the run function on the GTK shell.
#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "app/run.h"
#include "app/services.h"
#include "app/asset_scheme.h"
#include "platform/environment.h"
#include "platform/single_instance.h"
#include "shell/gtk/gtk_shell.h"
#include "util/blocking.h"

int main(int argc, char** argv)
{
    // Writes to a closed pipe are errors to handle, not a reason to die.
    std::signal(SIGPIPE, SIG_IGN);

    util::blocking::set_mode(
        util::blocking::mode_from_setting(platform::environment::get("HALVETS_BLOCKING_CHECK").value_or("")));
    std::vector<std::string> args(argv, argv + argc);
    std::string identifier(config::k_identifier);

    const shell::Shell* shell_ptr = nullptr;
    shell::GtkShell::Options options;
    auto folders = shell::AppFolders::standard(identifier);
    if (!folders) {
        std::fprintf(stderr, "halvets-desktop: %s\n", folders.error().message().c_str());
        return 1;
    }
    options.folders = std::move(*folders);
    const auto log_folder = options.folders.logs;
    options.serve = app::make_asset_scheme_handler(shell_ptr);
    // The run's services and the windows' links share one opener.
    auto layers = app::PlatformLayers::standard();
    options.open_external = [opener = layers.opener](const std::string& url) { (void)opener->open(url); };

    auto created = shell::GtkShell::create(std::move(options));
    if (!created) {
        app::log_start_failure(log_folder, "halvets-desktop: " + created.error().message());
        return 1;
    }
    auto& shell = **created;
    shell_ptr = &shell;

    app::RunOptions run_options;
    run_options.args = args;
    run_options.setup_steps = app::standard_setup_steps;
    run_options.platform_layers = std::move(layers);
    run_options.on_start_failure = [&shell](const app::StartFailure& failure) {
        shell.show_start_failure(failure.reason, failure.what_to_do);
    };
    if (auto socket = platform::SingleInstance::default_socket_path(identifier))
        run_options.single_instance_socket = *socket;
    int code = app::run(shell, std::move(run_options));

    if (shell.restart_requested()) {
        auto update = shell.restart_executable();
        created->reset();
        std::vector<char*> exec_args;
        for (auto& arg : args)
            exec_args.push_back(arg.data());
        exec_args.push_back(nullptr);
        // With the program's environment as it is now (platform/environment).
        auto env = platform::environment::snapshot();
        std::vector<char*> exec_env;
        for (auto& entry : env)
            exec_env.push_back(entry.data());
        exec_env.push_back(nullptr);
        // An installed update starts from its own folder; should that fail,
        // this program (kept as the previous install) starts again.
        if (update)
            ::execve(update->c_str(), exec_args.data(), exec_env.data());
        ::execve("/proc/self/exe", exec_args.data(), exec_env.data());
        std::perror("halvets-desktop: restart failed");
        return 1;
    }
    return code;
}
