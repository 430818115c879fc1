// A bare WebKitGTK window: the same pages through a plain custom scheme and
// an echo message handler, and nothing of the shell. The benchmarks measure
// the shell against it.
//
// Main thread only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "shell/scheme.h"
#include "util/result.h"

namespace shell {

class BareWebView {
public:
    // Fails without a display.
    static util::Result<std::unique_ptr<BareWebView>> create(SchemeHandler serve);
    // Another window whose view shares `first`'s web context (its scheme
    // and network process), as the shell's windows share theirs.
    static util::Result<std::unique_ptr<BareWebView>> create_beside(const BareWebView& first);
    ~BareWebView();

    // Loads "bare://localhost/<path>" and shows the window.
    void load(const std::string& path);
    // Loads it without showing the window, as the sync host's.
    void load_hidden(const std::string& path);

    // Runs `body` as an async function in the page; the JSON of its result.
    util::Result<std::string> eval(const std::string& body, std::chrono::milliseconds timeout);

    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

    struct Impl;

private:
    BareWebView() = default;
    std::unique_ptr<Impl> m_impl;
};

} // namespace shell
