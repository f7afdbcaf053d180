#include "platform/sysinfo.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

namespace {

TEST(SysInfo, ProgramPathIsThisTestProgram) {
    auto path = platform::program_path();
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(path->front(), '/');
    EXPECT_EQ(std::filesystem::path(*path).filename(), "platform_tests");
}

TEST(SysInfo, ComputerAndUserNames) {
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(platform::computer_name().value_or(""), host);

    const passwd* pw = getpwuid(geteuid());
    if (pw != nullptr)
        EXPECT_EQ(platform::user_name().value_or(""), pw->pw_name);
    else
        EXPECT_FALSE(platform::user_name().has_value());
}

} // namespace
