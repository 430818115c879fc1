// The program's environment (platform/environment.h) for the apps GIO
// starts on its behalf.
//
// Thread-safety: any thread.
#pragma once

typedef struct _GAppLaunchContext GAppLaunchContext;

namespace platform::environment {

// A new launch context (the caller owns it) whose apps start with
// snapshot() and without what the C library's environment has beyond it.
GAppLaunchContext* launch_context();

} // namespace platform::environment
