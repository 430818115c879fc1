// Opens a URL or a file with the user's default handler, never through a shell.
//
// Thread-safety: implementations are safe to call from any thread.
#pragma once

#include <memory>
#include <string>

#include "util/result.h"

namespace platform {

class Opener {
public:
    virtual ~Opener() = default;
    // `target` is an absolute path or a URL with a scheme.
    virtual util::Result<void> open(const std::string& target) = 0;
    // Shows the file or folder at the absolute `path` selected in the file
    // manager, or, where no file manager takes that request, opens the
    // folder that holds it.
    virtual util::Result<void> reveal(const std::string& path) = 0;
};

// GIO's default-handler lookup; reveal() asks the file manager over the
// session bus (org.freedesktop.FileManager1 ShowItems).
std::unique_ptr<Opener> make_gio_opener();

} // namespace platform
