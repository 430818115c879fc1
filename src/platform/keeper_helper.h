// The keeper helper's side (the program halvets-keeper): the application
// starts it once, with one end of a socket pair as its standard input, and
// sends it each run that needs a keeper (platform/process.h). It forks the
// keepers from its own small memory, so a run does not pay for a copy of the
// application's, and ahead of the runs; a keeper whose run is over waits
// for another while the helper has few waiting. It takes nothing but
// requests on that socket, and leaves when the socket ends (the
// application closed it or died), once its keepers have ended. It is a
// child subreaper: what a keeper that was killed held comes to it and is
// killed. Its priority, limits, cores, I/O and scheduling class are the
// application's; a keeper or the helper that a run changed sets them back
// before it serves again, or leaves.
//
// Thread-safety: the helper is single-threaded; call this from main().
#pragma once

namespace platform {

// Serves requests on `socket` until it ends; the exit code.
int serve_keeper_requests(int socket);

} // namespace platform
