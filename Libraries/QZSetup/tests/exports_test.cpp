// The exports through the test host program: the string-stack protocol and
// the exports that need no database.
#include "support/host.h"
#include "support/run_program.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using qztest::CallExport;
using qztest::HostRun;
using qztest::RunHost;
using qztest::Stack;

// The order does not matter for the export check, which compares sets; the test without a head
// pointer also walks this list.
const std::vector<std::string> kExports = {"ASCII", "FileTimeCmp", "Free", "GetMerovaneVersion",
                                           "GetRemoteComputer"};

TEST(QZSetupLibrary, ExportsExactlyItsFiveFunctions) {
    // nm lists the dynamic symbols the library itself defines, so functions it merely imports do
    // not count.
    const qztest::ProgramResult nm =
        qztest::RunProgram({"nm", "-D", "--defined-only", QZSETUP_LIBRARY});
    ASSERT_EQ(nm.exitCode, 0);
    std::set<std::string> names;
    std::istringstream lines(nm.output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string address, type, name;
        // The symbol name is the third word of a line. Comparing whole sets makes an additional
        // export fail the test as well as a lacking one.
        words >> address >> type >> name;
        names.insert(name);
    }
    EXPECT_EQ(names, std::set<std::string>(kExports.begin(), kExports.end())) << nm.output;
}

TEST(QZSetupAscii, PushesTheCodeOfTheFirstByte) {
    struct Case {
        std::vector<std::string> cells;
        Stack after;
    };
    // Byte 0xE9 must give 233, not the -23 of a signed char. An empty text and an empty stack both
    // give 0, and the last case shows that only the top cell is replaced.
    const Case cases[] = {
        {{"\xE9t\xE9"}, {"233"}},
        {{"A"}, {"65"}},
        {{""}, {"0"}},
        {{}, {"0"}},
        {{"xyz", "below"}, {"120", "below"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CallExport("ASCII", c.cells), c.after) << (c.cells.empty() ? "" : c.cells[0]);
}

TEST(QZSetupStack, WithoutAHeadPointerNothingIsPoppedOrPushed) {
    for (const std::string& name : kExports) {
        // Four arguments are supplied because FileTimeCmp pops that many, and CLIENTNAME is set so
        // that GetRemoteComputer has a text it could push. Every export must leave all four cells
        // untouched.
        const std::vector<Stack> stacks = RunHost(
            {{"-n"}, {{name, "first", "second", "third", "fourth"}}, {{"CLIENTNAME", "PC"}}});
        ASSERT_EQ(stacks.size(), 1u);
        EXPECT_EQ(stacks[0], (Stack{"first", "second", "third", "fourth"})) << name;
    }
}

TEST(QZSetupStack, TheResultSizeCutsWhatIsPushed) {
    struct Case {
        const char* size;
        Stack after;
    };
    // The size includes the terminator: 5 leaves "ABCD", and 1 still pushes a cell, with empty
    // text. Zero and negative sizes push no cell at all, down to the lowest 32-bit value.
    const Case cases[] = {
        {"5", {"ABCD"}}, {"9", {"ABCDEFGH"}}, {"2", {"A"}},        {"1", {""}},
        {"0", {}},       {"-1", {}},          {"-2147483648", {}},
    };
    for (const Case& c : cases) {
        const std::vector<Stack> stacks = RunHost({{"-L", c.size},
                                                   {{"GetRemoteComputer"}, {"ASCII", "A"}},
                                                   {{"CLIENTNAME", "ABCDEFGH"}}});
        ASSERT_EQ(stacks.size(), 2u);
        EXPECT_EQ(stacks[0], c.after) << "L=" << c.size;
        // The argument is popped whatever the result size.
        EXPECT_EQ(stacks[1].size(), c.after.size()) << "L=" << c.size;
    }
}

// Two file times as the four cells FileTimeCmp pops: A high, A low, B high, B low.
std::vector<std::string> FileTimes(std::uint64_t a, std::uint64_t b) {
    // The halves are written as unsigned decimals, so a low half may exceed the signed 32-bit
    // range; PopInteger wraps it to the same bits. For example, 4294967301 becomes "1" and "5".
    return {std::to_string(a >> 32), std::to_string(a & 0xFFFFFFFFu), std::to_string(b >> 32),
            std::to_string(b & 0xFFFFFFFFu)};
}

TEST(QZSetupFileTimeCmp, EqualWithinTwoSecondsAndAcrossADaylightSavingShift) {
    const std::uint64_t base = 132000000000000000ULL; // a file time in 2019
    const std::uint64_t second = 10000000ULL;
    struct Case {
        std::uint64_t apart; // in 100-ns units
        const char* result;
    };
    // An empty result means equal and "0" means different. Equal are distances below 2 s and those
    // strictly between 3598 s and 3602 s, one hour give or take 2 s. The cases sit on both sides
    // of each limit: exactly 3598 s differs, one unit more is equal.
    const Case cases[] = {
        {0, ""},
        {15 * second / 10, ""},
        {2 * second - 1, ""},
        {2 * second, "0"},
        {3 * second, "0"},
        {3598 * second, "0"},
        {3598 * second + 1, ""},
        {3600 * second, ""},
        {3602 * second - 1, ""},
        {3602 * second, "0"},
        {3603 * second, "0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CallExport("FileTimeCmp", FileTimes(base + c.apart, base)), Stack{c.result})
            << c.apart;
        // The same distance with the arguments exchanged must give the same answer, so the sign of
        // the difference may not matter.
        EXPECT_EQ(CallExport("FileTimeCmp", FileTimes(base, base + c.apart)), Stack{c.result})
            << "swapped " << c.apart;
    }
    // Missing cells are 0: two zero times are equal.
    EXPECT_EQ(CallExport("FileTimeCmp", {}), Stack{""});
}

TEST(QZSetupPopInteger, ReadsAnOptionalMinusAndDigitsWrappingIn32Bits) {
    // FileTimeCmp pops its four arguments as integers: with equal low halves,
    // the times are equal exactly when both high halves read as the same
    // 32-bit number, and differ by over 400 s otherwise.
    struct Case {
        const char* text;
        std::uint32_t value;
    };
    // The last three cases wrap: 4294967297 is 2^32 + 1 and reads as 1, -2147483649 becomes 2^32 -
    // 2147483649 = 2147483647, and -4294967295 becomes 1. A plus sign or a leading space ends the
    // number before any digit, giving 0.
    const Case cases[] = {
        {"-12ab", static_cast<std::uint32_t>(-12)},
        {"x1", 0},
        {"", 0},
        {"-", 0},
        {"+5", 0},
        {" 7", 0},
        {"42", 42},
        {"007x", 7},
        {"4294967297", 1},
        {"-2147483649", 2147483647u},
        {"-4294967295", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CallExport("FileTimeCmp", {c.text, "0", std::to_string(c.value), "0"}), Stack{""})
            << c.text;
        // One more in the high half is 2^32 units, about 429 s, which lies outside both ranges
        // that count as equal. Without this second check, a comparison that answered equal for
        // everything would pass.
        EXPECT_EQ(
            CallExport("FileTimeCmp",
                       {c.text, "0", std::to_string(static_cast<std::uint32_t>(c.value + 1)), "0"}),
            Stack{"0"})
            << c.text;
    }
}

TEST(QZSetupGetRemoteComputer, ComesFromClientName) {
    // With no value or an empty one the export still pushes a cell, whose text is empty; the stack
    // does not stay empty.
    EXPECT_EQ(CallExport("GetRemoteComputer", {}, {{"CLIENTNAME", "TERM-07"}}), Stack{"TERM-07"});
    EXPECT_EQ(CallExport("GetRemoteComputer", {}, {{"CLIENTNAME", std::nullopt}}), Stack{""});
    EXPECT_EQ(CallExport("GetRemoteComputer", {}, {{"CLIENTNAME", ""}}), Stack{""});
    // It pops nothing.
    EXPECT_EQ(CallExport("GetRemoteComputer", {"kept"}, {{"CLIENTNAME", "PC"}}),
              (Stack{"PC", "kept"}));
}

TEST(QZSetupFree, PopsAndPushesNothing) {
    // The second call starts with an empty stack, which shows that no result cell is pushed even
    // when there is nothing to pop.
    EXPECT_EQ(CallExport("Free", {"a", "b"}), (Stack{"a", "b"}));
    EXPECT_EQ(CallExport("Free", {}), Stack{});
}

} // namespace
