/*
 * Checks the helpers that keep state on disk and the text form of its records. The lock and
 * replace tests each work in their own TempFolder, while the name and field tests are tables that
 * touch no disk. Escaping and splitting depend on each other: a record line can be cut at every
 * tab because escaping leaves no raw tab or line break inside a field.
 */
#include "platform/state_files.h"

#include "support/temp_folder.h"

#include <gtest/gtest.h>

namespace {

TEST(StateFiles, LockConflictsBetweenTwoOpenersOfOneProcess) {
    TempFolder dir;
    const std::string path = dir.path() + "/x.live";
    EXPECT_FALSE(platform::state::FileLock::IsLocked(path)); // does not exist yet
    platform::state::FileLock first, second;
    ASSERT_EQ(first.TryAcquire(path), 0u);
    EXPECT_TRUE(platform::state::FileLock::IsLocked(path));
    // Both openers live in one process, so the lock has to belong to the opener; a classic fcntl
    // record lock, owned by the process, would let the second one in.
    EXPECT_EQ(second.TryAcquire(path), platform::winerr::LockViolation);
    EXPECT_FALSE(second.Held());
    first.Release();
    EXPECT_FALSE(platform::state::FileLock::IsLocked(path));
    EXPECT_EQ(second.TryAcquire(path), 0u);
    // Moving must hand the lock over and not drop it: the path still reads as locked afterwards.
    platform::state::FileLock moved = std::move(second);
    EXPECT_TRUE(moved.Held());
    EXPECT_TRUE(platform::state::FileLock::IsLocked(path));
}

TEST(StateFiles, ReplaceFileSwapsTheWholeContent) {
    TempFolder dir;
    const std::string path = dir.path() + "/a/b/status";
    ASSERT_EQ(platform::state::MakeFolders(dir.path() + "/a/b"), 0u);
    ASSERT_EQ(platform::state::ReplaceFile(path, "first content\n"), 0u);
    // Shorter than the first content: 2 bytes written over 14 without truncation would leave the
    // old tail behind.
    ASSERT_EQ(platform::state::ReplaceFile(path, "2\n"), 0u);
    std::string content;
    ASSERT_EQ(platform::state::ReadWholeFile(path, content), 0u);
    EXPECT_EQ(content, "2\n");
    EXPECT_EQ(platform::state::ReadWholeFile(dir.path() + "/missing", content),
              platform::winerr::FileNotFound);
}

TEST(StateFiles, SafeComponents) {
    struct Case {
        std::string name;
        bool safe;
    };
    const Case cases[] = {
        {"ORVS", true},
        {"Dorvex", true},
        {"with space", true},
        {"", false},
        {".", false},
        {"..", false},
        {"a/b", false},
        {"a\\b", false},
        {"line\nbreak", false},
        {std::string(257, 'x'), false},
        {std::string(256, 'x'), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::state::IsSafeComponent(c.name), c.safe) << c.name;
}

} // namespace

namespace {

TEST(StateFields, EscapedFieldsStayOnOneLineAndRoundTrip) {
    // "\\n literal" holds a backslash and an n, which must not come back as a line break, so
    // backslashes need escaping too.
    const std::string cases[] = {"", "plain", "a\tb", "line\nbreak\r\n", "back\\slash", "\\n literal", "end\\"};
    for (const std::string& text : cases) {
        const std::string escaped = platform::state::EscapeField(text);
        EXPECT_EQ(escaped.find_first_of("\t\r\n"), std::string::npos) << escaped;
        EXPECT_EQ(platform::state::UnescapeField(escaped), text) << escaped;
    }
}

TEST(StateFields, RecordLineSplitsAtEveryTab) {
    using Fields = std::vector<std::string>;
    // N tabs give N + 1 fields, so an empty line is one empty field; escapes stay undecoded after
    // the split.
    const struct {
        std::string line;
        Fields fields;
    } cases[] = {
        {"", Fields{""}},
        {"one", Fields{"one"}},
        {"a\tb\tc", Fields{"a", "b", "c"}},
        {"\tmiddle\t", Fields{"", "middle", ""}},
        {"esc\\taped\tnext", Fields{"esc\\taped", "next"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::state::SplitFields(c.line), c.fields) << c.line;
}

} // namespace
