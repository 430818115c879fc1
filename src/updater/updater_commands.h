// The updater plugin's commands ("plugin:updater|…"), which the page calls
// through the shell's updater interface:
//   check                 -> null, or {version, currentVersion, date, body}
//   download_and_install  -> null once installed; meanwhile the calling
//                            window gets k_progress_event with
//                            {event: "Started", data: {contentLength}},
//                            {event: "Progress", data: {chunkLength}},
//                            {event: "Finished"}
// Both run on the blocking pool and take the service as state "updater".
#pragma once

#include <array>
#include <string_view>

#include "dispatch/dispatcher.h"

namespace updater {

inline constexpr std::string_view k_progress_event = "updater://download-progress";

dispatch::Outcome check_for_update(dispatch::Invocation& call);
dispatch::Outcome download_and_install_update(dispatch::Invocation& call);

inline constexpr std::array k_updater_plugin_commands = {
    dispatch::CommandEntry{"plugin:updater|check", dispatch::Mode::Sync, check_for_update},
    dispatch::CommandEntry{"plugin:updater|download_and_install", dispatch::Mode::Sync, download_and_install_update},
};

} // namespace updater
