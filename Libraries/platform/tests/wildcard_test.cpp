/*
 * Runs the matcher over a table of patterns and names, with case folding, backtracking and the
 * special rule for a trailing ".*".
 */
#include "platform/wildcard.h"

#include <gtest/gtest.h>

namespace {

TEST(Wildcard, WindowsPatterns) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    };
    // For "*.*" and "report" the plain match fails for want of a dot; the pattern is then cut to
    // "*", which matches. For "report.*" and "reportx" the cut pattern "report" leaves the x over,
    // so it still fails.
    const Case cases[] = {
        {"*.RQX", "a.rqx", true}, // ASCII case ignored
        {"*.RQX", "A.RQX", true},
        {"*.RQX", ".rqx", true}, // '*' takes no character too
        {"*.RQX", "a.rqx.tmp", false},
        {"*.RQX", "a.RPX", false},
        {"*.RQX", "arqx", false},
        {"*.rqx", "x.y.RQX", true},
        {"SHUTDOWN", "shutdown", true},
        {"SHUTDOWN", "SHUTDOWN2", false},
        {"rep*.t?t", "report.txt", true},
        {"rep*.t?t", "report.tt", false}, // '?' is exactly one character
        {"a*b*c", "aXbYbZc", true},       // backtracking
        {"a*b*c", "aXbYbZ", false},
        {"*", "", true},
        {"", "", true},
        {"", "a", false},
        {"report.*", "report", true}, // ".*" also matches a name without '.'
        {"*.*", "report", true},
        {"report.*", "report.doc", true},
        {"report.*", "reportx", false},
        {"\xC4*", "\xE4x", false}, // only ASCII letters fold
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::wildcard_match(c.pattern, c.name), c.match)
            << c.pattern << " ~ " << c.name;
}

} // namespace
