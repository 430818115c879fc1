// The text of background work that ended with an exception, for the
// "… task failed: " answers and log records, so that no exception of any
// type leaves a command body or a detached thread.
//
// Thread-safety: none needed; it reads only the exception being handled.
#pragma once

#include <string>
#include <string_view>

namespace util {

// `prefix`, then the description of the exception being handled: its
// what(), or k_unknown_task_failure for one that is not a std::exception.
// REQUIRES: called inside a catch block.
std::string current_task_failure(std::string_view prefix);

inline constexpr std::string_view k_unknown_task_failure = "unknown error";

} // namespace util
