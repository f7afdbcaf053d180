/*
 * Feeds EscapeLogText a table of inputs and compares each result with the exact text that may
 * reach the log.
 */
#include "orv/log/log_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(EscapeLogText, ShowsControlBytesAsEscapesAndKeepsEverythingElse) {
    struct Case {
        std::string text;
        std::string logged;
    };
    // The nul case gives its length of 8, because a plain literal would end at the zero byte.
    const Case cases[] = {
        {"D:\\Data\\x.dat", "D:\\Data\\x.dat"},
        {"a\nb", "a\\nb"},
        {"a\r\nforged line", "a\\r\\nforged line"},
        {"tab\there", "tab\\there"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"\x7f\x1f", "\\x7f\\x1f"},
        {" ~", " ~"},
        {"caf\xc3\xa9 \xe9", "caf\xc3\xa9 \xe9"}, // UTF-8 and Latin-1 letters stay
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(orv::EscapeLogText(c.text), c.logged) << c.logged;
}

} // namespace
