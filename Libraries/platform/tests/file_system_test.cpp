/*
 * Exercises folder creation, creation times and the read-only switch against real files in a
 * temporary folder that each test makes for itself. A test sets up its starting state with streams
 * or plain system calls, runs the platform function, and checks the Windows error code it returns.
 * Where the effect shows on disk, stat or statx then confirms it independently of the platform
 * code.
 */
#include "platform/file_system.h"
#include "platform/timing.h"
#include "support/temp_folder.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace winerr = platform::winerr;

TEST(FileSystem, CreateFolderMakesOneLevel) {
    TempFolder temp;
    const std::string folder = temp.path() + "/Outbox";
    // The path is passed with a trailing separator and looked up without one, so both spellings
    // must name the same folder.
    EXPECT_EQ(platform::create_folder(folder + "/"), winerr::Success);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    EXPECT_EQ(platform::create_folder(folder), winerr::AlreadyExists);
    std::ofstream(temp.path() + "/file") << "x";
    // A plain file that holds the name counts as AlreadyExists, but a plain file used as the
    // parent gives PathNotFound, just as a missing parent does.
    EXPECT_EQ(platform::create_folder(temp.path() + "/file"), winerr::AlreadyExists);
    EXPECT_EQ(platform::create_folder(temp.path() + "/missing/Outbox"), winerr::PathNotFound);
    EXPECT_EQ(platform::create_folder(temp.path() + "/file/Outbox"), winerr::PathNotFound);
}

TEST(FileSystem, CreationTimeIsKeptWhenTheFileChangesOrMoves) {
    TempFolder temp;
    const std::string path = temp.path() + "/a.EML";
    const std::uint64_t before = platform::system_time_as_file_time();
    std::ofstream(path) << "x";
    std::uint64_t created = 0;
    ASSERT_EQ(platform::file_creation_time(path, created), winerr::Success);
    // Within a few seconds of now (file systems keep coarser clocks).
    EXPECT_LE(before, created + 2 * platform::kFileTimeTicksPerSecond);
    EXPECT_LE(created, platform::system_time_as_file_time() + platform::kFileTimeTicksPerSecond);

    // A last-write time in the past, and a move, leave it alone where the file
    // system keeps birth times; without them it is the last-write time.
    const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
    const std::string moved = temp.path() + "/b.EML";
    ASSERT_EQ(::rename(path.c_str(), moved.c_str()), 0);
    std::uint64_t after = 0;
    ASSERT_EQ(platform::file_creation_time(moved, after), winerr::Success);
    // The returned mask has STATX_BTIME set only if the file system supplied a birth time, so it
    // selects which of the two expectations applies.
    struct statx st {};
    ASSERT_EQ(::statx(AT_FDCWD, moved.c_str(), 0, STATX_BTIME, &st), 0);
    if (st.stx_mask & STATX_BTIME)
        EXPECT_EQ(after, created);
    else
        EXPECT_EQ(after, (1000000000ull + platform::kFileTimeUnixEpochSeconds) *
                             platform::kFileTimeTicksPerSecond);

    EXPECT_EQ(platform::file_creation_time(temp.path() + "/none", after), winerr::FileNotFound);
}

TEST(FileSystem, ReadOnlyClearsAndRestoresWritePermission) {
    TempFolder temp;
    const std::string path = temp.path() + "/a.EML";
    std::ofstream(path) << "x";
    // An explicit mode makes the start independent of the umask.
    ASSERT_EQ(::chmod(path.c_str(), 0664), 0);

    EXPECT_EQ(platform::set_file_read_only(path, true), winerr::Success);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);

    EXPECT_EQ(platform::set_file_read_only(path, false), winerr::Success);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Restoring gives write permission back to the owner only: 0664 became 0444 and now 0644, so
    // the group's earlier write bit is not remembered.
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    EXPECT_EQ(platform::set_file_read_only(temp.path() + "/none", false), winerr::FileNotFound);
}

} // namespace
