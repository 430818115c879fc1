/*
 * Follows one value through moves, out(), release() and reset(), and counts the releases to show
 * that each owned value is released at most once. The descriptor test has no counter and asks the
 * kernel with fcntl() instead, which fails with -1 on a closed descriptor.
 */
#include "util/handle.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "util/unique_fd.h"

namespace {

int g_released = 0;
void release_int(int* pointer)
{
    ++g_released;
    delete pointer;
}
using IntHandle = util::Handle<int, release_int>;

TEST(HandleTest, ReleasesOnceWhateverPathItTakes)
{
    g_released = 0;
    {
        IntHandle a(new int(1));
        IntHandle b(std::move(a));
        EXPECT_FALSE(a);
        IntHandle c;
        c = std::move(b);
        // Moving onto itself must keep the value, not release it.
        c = std::move(c);
        EXPECT_EQ(*c.get(), 1);
        EXPECT_EQ(g_released, 0);
    }
    EXPECT_EQ(g_released, 1);

    IntHandle d(new int(2));
    *d.out() = new int(3); // the old one is released before the slot is lent
    EXPECT_EQ(g_released, 2);
    // A plain delete bypasses release_int, so the count stays at 2, and the reset() below finds
    // nothing to release.
    delete d.release();
    d.reset();
    EXPECT_EQ(g_released, 2);
}

// The descriptor owner is the same owner: closed once, and a negative one
// is none.
TEST(HandleTest, ADescriptorIsClosedOnceAndNegativeIsNone)
{
    auto open = [] { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); };
    int raw = open();
    {
        util::UniqueFd a(raw);
        util::UniqueFd b(std::move(a));
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), raw);
        EXPECT_NE(::fcntl(raw, F_GETFD), -1);
    }
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
    // Uses -2 because an invalid descriptor is any negative one, not just -1.
    util::UniqueFd none(-2);
    EXPECT_FALSE(none);
    util::UniqueFd kept(open());
    int given = kept.release();
    EXPECT_FALSE(kept);
    EXPECT_NE(::fcntl(given, F_GETFD), -1);
    ::close(given);
}

} // namespace
