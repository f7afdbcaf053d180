#include "platform/command_line.h"

#include <gtest/gtest.h>

namespace {

using Args = std::vector<std::string>;

TEST(SplitCommandLine, WindowsRuntimeRules) {
    struct Case {
        const char* text;
        Args args;
    };
    const Case cases[] = {
        {"", {}},
        {"   \t ", {}},
        {"a b\tc", {"a", "b", "c"}},
        {"  a   b  ", {"a", "b"}},
        {"\"a b\" c", {"a b", "c"}},
        {"x\"a b\"y", {"xa by"}},
        {"\"\"", {""}},
        {"a \"\" b", {"a", "", "b"}},
        {"a\\\\b", {"a\\\\b"}},        // backslashes without a quote are literal
        {"a\\\"b", {"a\"b"}},          // 1 backslash + quote: literal quote
        {"a\\\\\\\"b", {"a\\\"b"}},    // 3 backslashes + quote: one backslash, quote
        {"\"a\\\\\" b", {"a\\", "b"}}, // 2 backslashes + quote: one backslash, quote ends
        {"\"say \\\"hi\\\"\"", {"say \"hi\""}},
        {"\"a\"\"b\"", {"a\"b"}}, // doubled quote inside a quoted part
        {"\"open", {"open"}},     // unterminated quote runs to the end
        {"\"line\nfeed\" x", {"line\nfeed", "x"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::split_arguments(c.text), c.args) << c.text;
}

} // namespace
