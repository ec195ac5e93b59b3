/*
 * Checks `Ret<int>` through `half`. An even input like 4 yields the value 2, and an odd one yields
 * an `INVALID_DATA` error. Asking a value-holding `Ret` for its error throws, and an empty
 * `Ret<void>` and an `Error` format as fixed text.
 */
#include <gtest/gtest.h>

#include "common/ret.h"

namespace og {
namespace {

Ret<int> half(int x) {
    OG_FUNC(log::COMMON, x);
    if (x % 2) return Ret<int>(Error(Error::Code::INVALID_DATA, "odd"));
    return x / 2;
}

TEST(RetBasics, ValueAndError) {
    auto a = half(4);
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, 2);
    auto b = half(3);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().code, Error::Code::INVALID_DATA);
    EXPECT_THROW((void)a.error(), std::bad_optional_access);
    EXPECT_EQ(fmt::format("{}", Ret<void>()), "no error");
    EXPECT_EQ(fmt::format("{}", Error(Error::Code::NOT_FOUND, "x")), "x (Code::NOT_FOUND)");
}

} // namespace
} // namespace og
