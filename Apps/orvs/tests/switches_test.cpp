/*
 * Checks parse_switches with small argument lists, each run against a freshly built table. The
 * parser leaves its findings in the table entries (seen, error, value) and in the argument vector,
 * from which it takes out what it consumed. Parse makes the call and copies the remaining
 * arguments, and Entry fetches the table row to inspect. The last three tests cover leading
 * NAME=value arguments, which go into the process environment and are therefore cleared by the
 * tests.
 */
#include "switches.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The service shell's table: ? h l p i s e u f d, all without regard to case.
std::vector<switch_entry> ShellTable() {
    std::vector<switch_entry> table;
    for (const char c : std::string("?hlpiseufd")) {
        switch_entry e;
        e.letter = static_cast<std::uint8_t>(c);
        // Only l and p take a value; the /D and -I rows rely on case_sensitive being left at its
        // default.
        e.kind = (c == 'l' || c == 'p') ? SWITCH_TEXT : SWITCH_FLAG;
        table.push_back(e);
    }
    return table;
}

// A table with a number switch n, an optional-value switch o and a
// case-sensitive flag X.
std::vector<switch_entry> MixedTable() {
    std::vector<switch_entry> table(3);
    table[0].letter = 'n';
    table[0].kind = SWITCH_NUMBER;
    table[1].letter = 'o';
    table[1].kind = SWITCH_OPTIONAL;
    table[2].letter = 'X';
    table[2].case_sensitive = 1;
    return table;
}

struct Parsed {
    bool result;
    std::vector<std::string> rest; // argv[1..argc-1]
    bool terminated;               // argv[argc] is null
};

// Runs the parser on a null-terminated argv with a program name in front. The parser lowers argc
// as it removes arguments, so the terminator check and the copy loop use the new count.
Parsed Parse(std::vector<switch_entry>& table, std::vector<std::string> args, int mode) {
    // Static because callers read the entries' values after this function returns. The next call
    // replaces the strings, so values must be checked before Parse runs again.
    static std::vector<std::string> keep; // the strings values point into
    keep = std::move(args);
    // Has to happen before the pointers are taken, since inserting moves the strings.
    keep.insert(keep.begin(), "prog");
    std::vector<char*> argv;
    for (auto& s : keep)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(keep.size());
    const bool result =
        parse_switches(table.data(), static_cast<int>(table.size()), argc, argv.data(), mode);
    Parsed p{result, {}, argv[argc] == nullptr};
    EXPECT_STREQ(argv[0], "prog");
    for (int i = 1; i < argc; ++i)
        p.rest.emplace_back(argv[i]);
    return p;
}

// Compares the letter exactly, case included, and throws when the table lacks it, so a mistyped
// row fails its test.
switch_entry& Entry(std::vector<switch_entry>& table, char letter) {
    for (auto& e : table)
        if (e.letter == static_cast<std::uint8_t>(letter))
            return e;
    throw std::runtime_error("no such entry");
}

TEST(ParseSwitches, ShellTableCases) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int mode;
        bool result;
        std::vector<std::string> rest;
        char letter;       // entry looked at
        int seen;          // its seen flag
        int error;         // its error bits
        const char* value; // its value, or nullptr for none
    };
    // Mode 0 drops unknown switches; SWITCH_KEEP_UNKNOWN leaves them in place. In "-l -d x" the -d
    // is not taken as a value, so l is reported missing and x stays an argument. Attached text may
    // begin with a dash, as in -l-x, and a separate value may begin with a slash.
    const Case cases[] = {
        {"repeated switch", {"-d", "-d"}, 0, true, {}, 'd', 1, SWITCH_ERR_REPEATED, nullptr},
        {"value missing at the end",
         {"-i", "-l"},
         0,
         true,
         {},
         'l',
         1,
         SWITCH_ERR_MISSING,
         nullptr},
        {"separate value", {"-i", "-l", "name"}, 0, false, {}, 'l', 1, 0, "name"},
        {"attached value", {"-lname", "-i"}, 0, false, {}, 'l', 1, 0, "name"},
        {"next argument was a switch",
         {"-l", "-d", "x"},
         0,
         true,
         {"x"},
         'l',
         1,
         SWITCH_ERR_MISSING,
         nullptr},
        {"attached value starting with a dash", {"-l-x"}, 0, false, {}, 'l', 1, 0, "-x"},
        {"slash switch, any case", {"/D"}, 0, false, {}, 'd', 1, 0, nullptr},
        {"upper-case dash switch", {"-I"}, 0, false, {}, 'i', 1, 0, nullptr},
        {"unknown switch removed", {"-z", "file"}, 0, false, {"file"}, 'd', 0, 0, nullptr},
        {"unknown switch kept",
         {"-z", "file"},
         SWITCH_KEEP_UNKNOWN,
         false,
         {"-z", "file"},
         'd',
         0,
         0,
         nullptr},
        {"unknown slash switch kept",
         {"/z"},
         SWITCH_KEEP_UNKNOWN,
         false,
         {"/z"},
         'd',
         0,
         0,
         nullptr},
        {"absolute path is no switch",
         {"/usr/bin", "-d"},
         0,
         false,
         {"/usr/bin"},
         'd',
         1,
         0,
         nullptr},
        {"existing top-level folder is no switch",
         {"/tmp"},
         0,
         false,
         {"/tmp"},
         'd',
         0,
         0,
         nullptr},
        {"path as separate value", {"-l", "/home/user"}, 0, false, {}, 'l', 1, 0, "/home/user"},
        {"lone dash is an unknown switch", {"-", "a"}, 0, false, {"a"}, 'd', 0, 0, nullptr},
        {"nothing removed", {"a", "b"}, 0, false, {"a", "b"}, 'd', 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The parser writes into the table, so reusing it would carry one row's marks into the
        // next.
        auto table = ShellTable();
        const Parsed p = Parse(table, c.args, c.mode);
        EXPECT_EQ(p.result, c.result);
        EXPECT_EQ(p.rest, c.rest);
        EXPECT_TRUE(p.terminated);
        const auto& e = Entry(table, c.letter);
        EXPECT_EQ(e.seen, c.seen);
        EXPECT_EQ(e.error, c.error);
        if (c.value == nullptr)
            EXPECT_EQ(e.value, nullptr);
        else
            EXPECT_STREQ(e.value, c.value);
    }
}

TEST(ParseSwitches, NumbersOptionalValuesAndCase) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        char letter;
        int seen;
        int error;
        const char* value;
        std::vector<std::string> rest;
    };
    // Numbers take a sign and decimals but no exponent, and a rejected one still leaves its text
    // in value. An empty string counts as a value that was given; a missing one leaves null. In
    // the last row -x does not match X, so it is dropped as unknown and a stays.
    const Case cases[] = {
        {"decimal number", {"-n", "12.5"}, 'n', 1, 0, "12.5", {}},
        {"attached negative number", {"-n-5"}, 'n', 1, 0, "-5", {}},
        {"plus sign", {"-n+7"}, 'n', 1, 0, "+7", {}},
        {"exponent is not a number", {"-n", "1e3"}, 'n', 1, SWITCH_ERR_NOT_NUMBER, "1e3", {}},
        {"empty separate value is not a number", {"-n", ""}, 'n', 1, SWITCH_ERR_NOT_NUMBER, "", {}},
        {"number missing", {"-n"}, 'n', 1, SWITCH_ERR_MISSING, nullptr, {}},
        {"optional value absent", {"-o"}, 'o', 1, 0, nullptr, {}},
        {"optional value separate", {"-o", "v"}, 'o', 1, 0, "v", {}},
        {"case-sensitive letter matches", {"-X"}, 'X', 1, 0, nullptr, {}},
        {"case-sensitive letter, other case", {"-x", "a"}, 'X', 0, 0, nullptr, {"a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto table = MixedTable();
        const Parsed p = Parse(table, c.args, 0);
        const auto& e = Entry(table, c.letter);
        // No row has an error on any other entry, so the overall result must follow this one's
        // error bits.
        EXPECT_EQ(p.result, c.error != 0);
        EXPECT_EQ(e.seen, c.seen);
        EXPECT_EQ(e.error, c.error);
        if (c.value == nullptr)
            EXPECT_EQ(e.value, nullptr);
        else
            EXPECT_STREQ(e.value, c.value);
        EXPECT_EQ(p.rest, c.rest);
    }
}

TEST(ParseSwitches, LeadingAssignmentsGoIntoTheEnvironment) {
    ::unsetenv("A");
    ::unsetenv("B_C-2");
    ::unsetenv("D");
    auto table = ShellTable();
    // B_C-2=x=y splits at its first equals sign, giving x=y. D=4 comes after other arguments, so
    // it stays an argument and D remains unset.
    const Parsed p = Parse(table, {"A=1", "B_C-2=x=y", "-d", "file", "D=4"}, 0);
    EXPECT_FALSE(p.result);
    EXPECT_EQ(p.rest, (std::vector<std::string>{"file", "D=4"}));
    ASSERT_NE(std::getenv("A"), nullptr);
    EXPECT_STREQ(std::getenv("A"), "1");
    ASSERT_NE(std::getenv("B_C-2"), nullptr);
    EXPECT_STREQ(std::getenv("B_C-2"), "x=y");
    EXPECT_EQ(std::getenv("D"), nullptr);
    ::unsetenv("A");
    ::unsetenv("B_C-2");
}

TEST(ParseSwitches, BadNameEndsTheAssignments) {
    ::unsetenv("E");
    auto table = ShellTable();
    // A name may not start with a digit, so 1ABC=x is an ordinary argument and E=5 behind it no
    // longer counts as leading.
    const Parsed p = Parse(table, {"1ABC=x", "E=5"}, 0);
    EXPECT_EQ(p.rest, (std::vector<std::string>{"1ABC=x", "E=5"}));
    EXPECT_EQ(std::getenv("E"), nullptr);
}

TEST(ParseSwitches, LongNamesAndValuesAreCut) {
    // The name has 300 characters, of which 255 are kept; the value shrinks from 2000 to 1023.
    const std::string name = "N" + std::string(299, 'a');
    const std::string value(2000, 'v');
    auto table = ShellTable();
    const Parsed p = Parse(table, {name + "=" + value, "-d"}, 0);
    EXPECT_TRUE(p.rest.empty());
    const std::string cut = name.substr(0, 255);
    const char* got = std::getenv(cut.c_str());
    // Must stop the test on null, because the next line builds a std::string from the pointer.
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(got), value.substr(0, 1023));
    ::unsetenv(cut.c_str());
}

} // namespace
