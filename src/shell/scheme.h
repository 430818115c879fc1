// What the shell's custom URI scheme answers: one response per request path.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "util/result.h"

namespace shell {

struct SchemeResponse {
    int status = 200;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// Serves a request path of the custom scheme; the failure is the error
// shown for the request.
using SchemeHandler = std::function<util::Result<SchemeResponse>(const std::string& path)>;

} // namespace shell
