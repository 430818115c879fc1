/*
 * Throws standard and non-standard types and checks the text made from each.
 */
#include "util/task_failure.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace util {
namespace {

template<typename E>
std::string failure_of(E thrown)
{
    try {
        throw thrown;
    } catch (...) {
        // Called while the handler is still active, as the rethrow inside needs.
        return current_task_failure("CLI status task failed: ");
    }
}

TEST(TaskFailureTest, AnyExceptionGivesThePrefixedText)
{
    EXPECT_EQ(failure_of(std::runtime_error("disk gone")), "CLI status task failed: disk gone");
    EXPECT_EQ(failure_of(std::bad_alloc()), "CLI status task failed: std::bad_alloc");
    // An int does not derive from std::exception, so it ends in the catch-all.
    EXPECT_EQ(failure_of(42), "CLI status task failed: unknown error");
    EXPECT_EQ(failure_of(std::string("not a std::exception")), "CLI status task failed: unknown error");
}

} // namespace
} // namespace util
