// Answering a request of a custom URI scheme from a SchemeHandler's result,
// for the shell's own scheme and the bare web view's alike.
//
// Main thread only.
#pragma once

#include "shell/gtk/compat.h"
#include "shell/scheme.h"

namespace shell {

// Finishes `request` with `response` (its body handed to the stream
// without a copy), or with the failure as a not-found error.
void finish_scheme_request(WebKitURISchemeRequest* request, util::Result<SchemeResponse> response);

} // namespace shell
