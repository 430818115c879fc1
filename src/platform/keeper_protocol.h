// What the application and the keeper helper (platform/keeper_helper.h)
// share (internal to src/platform): a request is one message on their
// socket, one header, the descriptors below in this order, and the texts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

enum HelperFd { k_helper_stdin, k_helper_stdout, k_helper_stderr, k_helper_control, k_helper_status, k_helper_cwd,
    k_helper_fds };

struct HelperRequest {
    std::uint32_t size; // of the texts: the program, argv, envp and the working folder, each ending in NUL
    std::uint32_t argc;
    std::uint32_t envc;
    std::uint8_t has_working_dir;
    std::uint8_t death_signal;
    std::uint8_t kill_on_owner_death;
};

// Longer requests (a huge environment or argument list) fork their keeper
// in the application.
constexpr std::size_t k_helper_texts_max = 128 * 1024;

} // namespace platform
