// The run options of the stress tests: the whole application's start-up on
// the headless shell, as a development build, so that credentials go to a
// file rather than the keyring.
#pragma once

#include <string>

#include "app/run.h"
#include "app/services.h"

namespace app::testing {

inline RunOptions dev_run_options()
{
    RunOptions options;
    options.args = {"/usr/bin/halvets-desktop"};
    options.build_context = [] {
        auto context = config::run_context_builder();
        context.config.identifier = std::string(config::k_identifier) + ".dev";
        return context;
    };
    options.setup_steps = standard_setup_steps;
    options.platform_layers.idle = nullptr;
    return options;
}

} // namespace app::testing
