#include "util/handle.h"

#include <gtest/gtest.h>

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
        c = std::move(c);
        EXPECT_EQ(*c.get(), 1);
        EXPECT_EQ(g_released, 0);
    }
    EXPECT_EQ(g_released, 1);

    IntHandle d(new int(2));
    *d.out() = new int(3); // the old one is released before the slot is lent
    EXPECT_EQ(g_released, 2);
    delete d.release();
    d.reset();
    EXPECT_EQ(g_released, 2);
}

} // namespace
