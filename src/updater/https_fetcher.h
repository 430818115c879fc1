// The updater's fetcher over the platform's HTTPS downloads (TLS verified,
// size and time bounded, private files).
//
// Thread-safety: any thread.
#pragma once

#include <memory>

#include "platform/https_download.h"
#include "updater/fetcher.h"

namespace updater {

// `options` bound every fetch (their max_bytes is replaced by each call's).
std::shared_ptr<Fetcher> make_https_fetcher(platform::DownloadOptions options = {});

} // namespace updater
