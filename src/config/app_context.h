// The application context that the shell is started with: the built-in
// configuration and what travels with it.
//
// Built once, before the shell's event loop starts, then owned by the shell
// and only read; safe to read from any thread after that.
#pragma once

#include <vector>

#include "config/app_config.h"
#include "config/embedded_assets.h"
#include "config/permissions.h"

namespace config {

struct AppContext {
    AppConfig config;
    PackageInfo package;
    PermissionSet permissions;
    EmbeddedAssetTable assets;
    WindowIcon default_window_icon;
    std::vector<PluginScript> plugin_scripts;
};

// Assembles the context from the fixed data: configuration record, then
// package information, then the permission set, then the context itself,
// into which `assets` is moved unchanged. Reads no file, environment
// variable or setting. Throws only when memory runs out.
AppContext build_app_context(EmbeddedAssetTable assets = embedded_asset_table());

// Body of the context-building thread: the context with this build's
// embedded front end. The caller runs it on a thread with an 8 MiB stack
// and joins it before the event loop starts.
AppContext run_context_builder();

} // namespace config
