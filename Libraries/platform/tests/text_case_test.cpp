/*
 * Checks that comparison folds only ASCII letters and gives the same answer with its arguments
 * swapped, and that a prefix may be empty but not longer than the text.
 */
#include "platform/text_case.h"

#include <gtest/gtest.h>

namespace {

TEST(TextCase, OnlyAsciiLettersIgnoreCase) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    const Case cases[] = {
        {"QZMail\\Outbox", "qzmail\\OUTBOX", true},
        {"", "", true},
        {"abc", "abcd", false},
        {"[", "{", false},                 // 0x5B and 0x7B differ by the case bit only
        {"\xC9t\xE9", "\xE9T\xE9", false}, // bytes above ASCII compare as they are
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::equals_ignoring_case(c.a, c.b), c.equal) << c.a << " " << c.b;
        EXPECT_EQ(platform::equals_ignoring_case(c.b, c.a), c.equal) << c.b << " " << c.a;
    }
    // Only the first six characters are compared; the host after them plays no part.
    EXPECT_TRUE(platform::starts_with_ignoring_case("SMTPS://host", "smtps:"));
    EXPECT_TRUE(platform::starts_with_ignoring_case("smtp", ""));
    EXPECT_FALSE(platform::starts_with_ignoring_case("smt", "smtp"));
}

} // namespace
