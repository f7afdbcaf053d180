/*
 * Checks how full_path tidies a path that need not exist: repeated slashes and single dots go,
 * ".." drops the name before it but stops at the root, and a relative path is placed after the
 * current folder. An empty path gives no value, nor does a result over the limit.
 */
#include "platform/path.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

TEST(FullPath, LexicalForms) {
    struct Case { const char* in; const char* out; };
    const Case cases[] = {
        {"/a/b/c", "/a/b/c"},
        {"/a//b/./c/", "/a/b/c"},
        {"/a/b/../c", "/a/c"},
        {"/../..", "/"},
        {"/a/b/../../..", "/"},
        {"/", "/"},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::full_path(c.in, 260).value_or("?"), c.out) << c.in;
}

TEST(FullPath, RelativePathsStartAtTheCurrentFolder) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    std::string base = cwd;
    EXPECT_EQ(platform::full_path("x/./y", 4096).value_or("?"), (base == "/" ? "" : base) + "/x/y");
    EXPECT_FALSE(platform::full_path("", 260).has_value());
}

TEST(FullPath, LimitCountsTheTerminator) {
    // 259 characters and the terminator make exactly 260; one more letter is too many.
    std::string path = "/" + std::string(258, 'a'); // 259 characters
    EXPECT_TRUE(platform::full_path(path, 260).has_value());
    EXPECT_FALSE(platform::full_path(path + "b", 260).has_value());
    // The limit applies to the result, not to the text given.
    EXPECT_TRUE(platform::full_path(path + "/../" + std::string(300, '.').substr(0, 1), 260).has_value());
}

} // namespace
