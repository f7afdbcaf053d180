#include "platform/sysinfo.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <cstdlib>
#include <optional>
#include <pwd.h>
#include <string>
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

// Restores MEROVANE_WINDIR when the test ends.
class WindirVariable {
public:
    WindirVariable() {
        if (const char* v = std::getenv("MEROVANE_WINDIR")) saved_ = v;
    }
    ~WindirVariable() {
        if (saved_) setenv("MEROVANE_WINDIR", saved_->c_str(), 1);
        else unsetenv("MEROVANE_WINDIR");
    }

private:
    std::optional<std::string> saved_;
};

TEST(SysInfo, WindowsDirectoryFromVariableOrDefault) {
    WindirVariable guard;
    unsetenv("MEROVANE_WINDIR");
    EXPECT_EQ(platform::windows_directory(), "/etc/merovane");
    setenv("MEROVANE_WINDIR", "", 1);
    EXPECT_EQ(platform::windows_directory(), "/etc/merovane");
    setenv("MEROVANE_WINDIR", "/srv/win/", 1);
    EXPECT_EQ(platform::windows_directory(), "/srv/win/");
}

} // namespace
