/*
 * Checks the text helpers that split paths, escape XML, read decimal numbers and find the last
 * "voze", mostly through tables of inputs and expected results. The checks are non-fatal and the
 * table loops print the input, so one wrong row does not hide the rest. The tests share no state
 * and can run in any order.
 */
#include "daemon_text.h"

#include <gtest/gtest.h>

namespace {

TEST(SplitPath, Table) {
    struct Case {
        const char* path;
        std::size_t folder;
        const char* name;
        const char* extension;
    };
    // The folder length stops before the whole run of separators: in C:\dir\\file.txt they stand
    // at 6 and 7, so it is 6. A drive's colon stays in the folder, and a dot in the folder gives
    // no extension.
    const Case cases[] = {
        {"C:\\dir\\\\file.txt", 6, "file.txt", ".txt"},
        {"file", 0, "file", ""},
        {"C:file", 2, "file", ""},
        {"C:\\file.txt", 2, "file.txt", ".txt"},
        {"dir/sub/a.b.c", 7, "a.b.c", ".c"},
        {"dir.d/name", 5, "name", ""},
        {"\\\\server\\share\\x.eml", 14, "x.eml", ".eml"},
        {"\\x", 0, "x", ""},
        {"dir\\", 3, "", ""},
        {"C:/mixed\\/name.", 8, "name.", "."},
        {"", 0, "", ""},
    };
    for (const Case& c : cases) {
        const std::string path = c.path;
        // 99 lies past the end of every path here, so substr throws if split_path leaves a
        // position unset.
        std::size_t name = 99, ext = 99;
        EXPECT_EQ(split_path(path, &name, &ext), c.folder) << path;
        EXPECT_EQ(path.substr(name), c.name) << path;
        EXPECT_EQ(path.substr(ext), c.extension) << path;
        EXPECT_EQ(split_path(path), c.folder) << path;
    }
}

TEST(XmlEscape, ElementTextSkipsOneBlankAndKeepsQuotes) {
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {" a<b", "a&lt;b"},         {"  two", " two"}, {"x & y > z", "x &amp; y &gt; z"},
        {"\"q\" 'a'", "\"q\" 'a'"}, {"", ""},
    };
    for (const Case& c : cases) {
        // The bracket must survive, which shows that the function appends and does not overwrite.
        std::string out = "[";
        append_xml_escaped(out, c.text);
        EXPECT_EQ(out, std::string("[") + c.expected) << c.text;
    }
}

TEST(XmlEscape, AttributeValuesEscapeQuotesAndKeepBlanks) {
    std::string out;
    append_xml_attribute_escaped(out, " a\"b'c<d>e&f\tg\r\nh");
    EXPECT_EQ(out, " a&quot;b&apos;c&lt;d&gt;e&amp;f&#9;g&#13;&#10;h");
}

TEST(ReadDecimal, ReadsLikeAtoiAndSaturates) {
    struct Case {
        const char* text;
        int value;
    };
    // The lowest int is written as a subtraction because 2147483648 itself does not fit an int.
    const Case cases[] = {
        {"123", 123},
        {"  \t\n\v\f\r42x", 42},
        {"+7", 7},
        {"-7", -7},
        {"- 7", 0},
        {"+-7", 0},
        {"", 0},
        {"abc", 0},
        {"0012", 12},
        {"2147483647", 2147483647},
        {"2147483648", 2147483647},
        {"99999999999999999999999", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"-2147483649", -2147483647 - 1},
        {"-99999999999999999999999", -2147483647 - 1},
        {"12 34", 12},
    };
    for (const Case& c : cases)
        EXPECT_EQ(read_decimal(c.text), c.value) << '"' << c.text << '"';
    // The view's end ends the number, as a terminator would.
    EXPECT_EQ(read_decimal(std::string_view("12345678", 3)), 123);
}

} // namespace

TEST(FindLastVoze, LastOccurrenceInAnyCase) {
    struct Case {
        const char* text;
        std::size_t at;
    };
    // In /srv/vozevoze the matches start at 5 and 9, and the later one counts.
    const Case cases[] = {
        {"C:\\Suite\\VOZe001\\Browser\\", 9},
        {"C:\\Suite\\voze2\\x\\VOZE3\\r\\", 17},
        {"vOzE", 0},
        {"/srv/vozevoze", 9},
        {"C:\\Suite\\VOZ\\Browser\\", std::string_view::npos},
        {"voz", std::string_view::npos},
        {"", std::string_view::npos},
    };
    for (const Case& c : cases)
        EXPECT_EQ(find_last_voze(c.text), c.at) << c.text;
}
