/*
 * Checks what the platform reports about the process, host, user and system. Live values are
 * compared with the same POSIX calls made here, while parsed text is checked against fixed tables.
 * MEROVANE_WINDIR belongs to the whole process, so a guard object puts the old value back. The
 * os-release test writes its own file, then deletes it to cover the case of an absent one.
 */
#include "platform/sysinfo.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/utsname.h>
#include <optional>
#include <pwd.h>
#include <string>
#include <unistd.h>

namespace {

TEST(SysInfo, ProgramPathIsThisTestProgram) {
    auto path = platform::program_path();
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(path->front(), '/');
    // This is the file name of the test binary, so renaming the build target breaks the check.
    EXPECT_EQ(std::filesystem::path(*path).filename(), "platform_tests");
}

TEST(SysInfo, ComputerAndUserNames) {
    // The zeroed buffer and the length one byte short keep the name terminated even when it is
    // cut.
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(platform::computer_name().value_or(""), host);

    // A process may run under a user id that has no passwd entry; user_name must then give no
    // value rather than an empty one.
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
        // The text is copied because a later setenv may invalidate the pointer from getenv. An
        // empty optional means the variable was unset, which differs from set but empty.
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
    // An empty value counts as unset and gives the default, while the trailing slash further down
    // is kept as written.
    setenv("MEROVANE_WINDIR", "", 1);
    EXPECT_EQ(platform::windows_directory(), "/etc/merovane");
    setenv("MEROVANE_WINDIR", "/srv/win/", 1);
    EXPECT_EQ(platform::windows_directory(), "/srv/win/");
}

} // namespace

namespace {

TEST(SysInfo, KernelReleaseGivesTheVersionNumbers) {
    struct Case {
        const char* release;
        unsigned major, minor, build;
    };
    const Case cases[] = {
        {"6.1.0-18-amd64", 6, 1, 0},
        {"5.15.133.1-microsoft-standard-WSL2", 5, 15, 133},
        {"4.19", 4, 19, 0},
        {"6", 6, 0, 0},
        {"", 0, 0, 0},
        {"abc", 0, 0, 0},
    };
    for (const Case& c : cases) {
        const platform::os_version_info v = platform::parse_kernel_release(c.release);
        EXPECT_EQ(v.major, c.major) << c.release;
        EXPECT_EQ(v.minor, c.minor) << c.release;
        EXPECT_EQ(v.build, c.build) << c.release;
    }
    utsname names{};
    ASSERT_EQ(uname(&names), 0);
    const auto running = platform::os_version();
    const auto parsed = platform::parse_kernel_release(names.release);
    EXPECT_EQ(running.major, parsed.major);
    EXPECT_EQ(running.minor, parsed.minor);
    EXPECT_GT(running.major, 0u);
}

TEST(SysInfo, ProductNameFromOsRelease) {
    const std::string file = testing::TempDir() + "/sysinfo_os_release";
    struct Case {
        const char* content;
        const char* name;
    };
    // PRETTY_NAME wins although NAME comes first in the file, and either kind of quote is
    // stripped.
    const Case cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"ID=x\nNAME='Plain'\n", "Plain"},
        {"NAME=Bare\n", "Bare"},
        {"ID=x\n", ""},
    };
    for (const Case& c : cases) {
        {
            // The inner scope closes the stream, so the content is in the file before it is read.
            std::ofstream out(file, std::ios::trunc);
            out << c.content;
        }
        EXPECT_EQ(platform::os_release_name(file), c.name);
    }
    std::remove(file.c_str());
    EXPECT_EQ(platform::os_release_name(file), "");
    EXPECT_FALSE(platform::os_product_name().empty());
}

} // namespace
