/*
 * Checks that IsKnownStatus accepts exactly the listed codes among the numbers below 1000.
 */
#include "orv/os/status.h"

#include <gtest/gtest.h>

namespace {

TEST(Status, KnownCodesAreExactlyTheTable) {
    const unsigned known[] = {0,  1,  2,  3,  4,  5,  6,  8,  9,   10,  11,  12,  13,  21,  22,  26,  28, 30,
                              45, 79, 82, 84, 85, 94, 99, 101, 201, 205, 206, 207, 208, 209, 210, 400, 401};
    unsigned count = 0;
    for (unsigned s = 0; s < 1000; ++s)
        if (orv::IsKnownStatus(s)) ++count;
    // Equal counts, together with every listed code being accepted below, leave no room for an
    // unlisted one.
    EXPECT_EQ(count, std::size(known));
    for (unsigned s : known) EXPECT_TRUE(orv::IsKnownStatus(s)) << s;
    EXPECT_FALSE(orv::IsKnownStatus(7));
    EXPECT_FALSE(orv::IsKnownStatus(402));
}

} // namespace
