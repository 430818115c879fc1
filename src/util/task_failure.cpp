/*
 * Turns the exception being handled into text by rethrowing it and catching it by type.
 */
#include "util/task_failure.h"

#include <exception>

namespace util {

std::string current_task_failure(std::string_view prefix)
{
    std::string text(prefix);
    try {
        // With no exception being handled, a bare throw calls std::terminate.
        throw;
    } catch (const std::exception& e) {
        text += e.what();
    } catch (...) {
        text += k_unknown_task_failure;
    }
    return text;
}

} // namespace util
