// The setup hook: the program's one-time start-up work inside the shell,
// and the activation of the main window.
//
// Main thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>

#include "app/background_threads.h"
#include "shell/activation.h"
#include "shell/shell.h"

namespace app {

// The steps of the setup hook, in the order it calls them; each is bound to
// the services of the run (see app/services.h). A step whose service is not
// part of this build is left empty and skipped.
struct SetupSteps {
    std::function<void(shell::Shell&)> isolate_dev_build_cli;
    // Opens the credential vault and hands it to the shell's managed state.
    // What waits on the store finishes later, off the main thread; a
    // failure found then is given to the second argument (any thread).
    std::function<util::Result<void>(shell::Shell&, std::function<void(util::Error)>)> open_auth_vault;
    // Opens the sync store (falling back to memory) and manages it.
    std::function<void(shell::Shell&)> open_sync_storage;
    // Builds the application menu, installs its handler, keeps it as state.
    std::function<util::Result<void>(shell::Shell&)> build_app_menu;
    // Entries removed and entries left for a retry, or a failure text. Its
    // outcome is only logged, so with `in_background` set it runs (and is
    // logged) there: it must not touch the shell's windows.
    std::function<util::Result<std::pair<std::size_t, std::size_t>>(shell::Shell&)>
        cleanup_retired_scheduler_automations;
    BackgroundThreads::Body reconcile_cli_thread; // on a thread of its own
    BackgroundThreads::Body wake_monitor;         // on a thread of its own, ends when asked to stop
    std::function<void(shell::Shell&)> create_sync_host_window;
    std::function<void(shell::Shell&)> start_delegation_service;

    // Runs work that a step starts and the steps after it do not wait for
    // (the runtime's blocking pool), so that the hook holds the main thread
    // only as long as it must; when empty, that work runs in place.
    std::function<void(std::function<void()>)> in_background;
};

// Runs the steps in order; a failure of the vault or menu step fails the
// hook, and nothing after it runs. A vault that fails after the hook has
// returned ends the run in the same way (Shell::fail_setup). The two threads are started in
// `threads`, which stops and joins them.
util::Result<void> setup(shell::Shell& shell, const SetupSteps& steps, BackgroundThreads& threads);

using shell::activate_main_window;

} // namespace app
