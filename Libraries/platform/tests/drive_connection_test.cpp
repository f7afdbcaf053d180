/*
 * Drives platform::drive_connection through the environment variable for drive Q. Values starting
 * with two slashes of either kind must come back as network paths with backslashes, and other
 * values as no connection.
 */
#include "platform/drive_connection.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

class DriveConnection : public ::testing::Test {
protected:
    // The environment belongs to the whole process, so a value left behind would reach later
    // tests.
    void TearDown() override { unsetenv("MEROVANE_DRIVE_Q"); }
};

TEST_F(DriveConnection, UncValuesAreNetworkDrives) {
    struct Case {
        const char* value;
        const char* remote; // null: no connection
    };
    const Case cases[] = {
        {"\\\\srv1\\data\\", "\\\\srv1\\data\\"},
        {"//srv1/data", "\\\\srv1\\data"},
        {"\\/srv1/data", "\\\\srv1\\data"},
        {"/srv/data", nullptr},
        {"C:\\data", nullptr},
        {"\\", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        setenv("MEROVANE_DRIVE_Q", c.value, 1);
        // value_or("?") below turns a missing connection into a plain mismatch instead of an
        // exception.
        const auto remote = platform::drive_connection('Q');
        if (c.remote == nullptr)
            EXPECT_FALSE(remote.has_value()) << c.value;
        else
            EXPECT_EQ(remote.value_or("?"), c.remote) << c.value;
    }
}

TEST_F(DriveConnection, LetterCaseDoesNotMatterAndUnmappedDrivesAreLocal) {
    unsetenv("MEROVANE_DRIVE_Q");
    EXPECT_FALSE(platform::drive_connection('q').has_value());
    setenv("MEROVANE_DRIVE_Q", "\\\\srv\\share", 1);
    EXPECT_EQ(platform::drive_connection('q').value_or("?"), "\\\\srv\\share");
    // Characters that are not letters name no drive and must give no connection.
    EXPECT_FALSE(platform::drive_connection('1').has_value());
    EXPECT_FALSE(platform::drive_connection('\0').has_value());
}

} // namespace
