/*
 * Checks the folder search: which names match a pattern, and what each entry says about kind,
 * size, permissions and time. Tests fill a temporary folder with files, links and pipes, run the
 * search through a fixture helper that checks the error code and sorts the result, and compare it
 * with expected entries by position. Sorting is needed because a folder's own order is not fixed.
 */
#include "platform/folder_listing.h"

#include "support/temp_folder.h"

#include <algorithm>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using platform::FolderEntry;
namespace winerr = platform::winerr;

class FolderListing : public ::testing::Test {
protected:
    void Write(const std::string& name, const std::string& text) {
        std::ofstream(dir_.path() + "/" + name, std::ios::binary) << text;
    }
    std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }

    // The entries sorted by name.
    std::vector<FolderEntry> Find(const std::string& pattern, platform::WinError expected = 0) {
        std::vector<FolderEntry> entries;
        EXPECT_EQ(platform::find_files(dir_.path(), pattern, entries), expected) << pattern;
        std::sort(entries.begin(), entries.end(),
                  [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
        return entries;
    }

    TempFolder dir_;
};

std::vector<std::string> Names(const std::vector<FolderEntry>& entries) {
    std::vector<std::string> names;
    for (const FolderEntry& e : entries)
        names.push_back(e.name);
    return names;
}

TEST_F(FolderListing, NamesMatchThePatternIgnoringCase) {
    Write("a.rqx", "1");
    Write("B.RQX", "22");
    Write("c.rpx", "");
    Write("d.rqx.tmp", "");
    ASSERT_EQ(::mkdir(Path("e.RQX").c_str(), 0755), 0);
    // Sorting compares bytes, so the capital "B.RQX" comes before "a.rqx". Folders match like
    // files, while "d.rqx.tmp" does not, because the pattern has to cover the whole name.
    EXPECT_EQ(Names(Find("*.RQX")), (std::vector<std::string>{"B.RQX", "a.rqx", "e.RQX"}));
    EXPECT_EQ(Names(Find("*")).size(), 5u); // never "." or ".."
    // No match is an error, FileNotFound, and not an empty success. A missing folder gives
    // PathNotFound instead.
    EXPECT_TRUE(Find("*.UNP", winerr::FileNotFound).empty());
}

TEST_F(FolderListing, EntriesDescribeKindSizeReadOnlyAndTime) {
    Write("file.rqx", std::string(70000, 'x'));
    Write("locked.rqx", "r");
    // No write bit is left in 0444, so the entry counts as read-only; the mode 0200 below still
    // has one for the owner.
    ASSERT_EQ(::chmod(Path("locked.rqx").c_str(), 0444), 0);
    Write("owner-only.rqx", "w");
    ASSERT_EQ(::chmod(Path("owner-only.rqx").c_str(), 0200), 0); // a write bit: not read-only
    ASSERT_EQ(::mkdir(Path("folder.rqx").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(Path("file.rqx").c_str(), Path("link.rqx").c_str()), 0);
    // This link points nowhere. It must still be listed, as a link that is neither file nor folder
    // and has size 0.
    ASSERT_EQ(::symlink(Path("missing").c_str(), Path("nowhere.rqx").c_str()), 0);
    ASSERT_EQ(::mkfifo(Path("pipe.rqx").c_str(), 0600), 0);
    // A known modification time: 2001-09-09 01:46:40 UTC and 0.5 s.
    const timespec times[2] = {{1000000000, 500000000}, {1000000000, 500000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, Path("file.rqx").c_str(), times, 0), 0);

    struct Expect {
        const char* name;
        bool folder, file, link, read_only;
        std::uint64_t size;
    };
    // The rows must stay in byte order of their names, since they are compared with the sorted
    // entries by index.
    const Expect expected[] = {
        {"file.rqx", false, true, false, false, 70000},
        {"folder.rqx", true, false, false, false, 0},
        {"link.rqx", false, true, true, false, 70000}, // described by its target
        {"locked.rqx", false, true, false, true, 1},
        {"nowhere.rqx", false, false, true, false, 0},
        {"owner-only.rqx", false, true, false, false, 1},
        {"pipe.rqx", false, false, false, false, 0},
    };
    const std::vector<FolderEntry> entries = Find("*.rqx");
    // This has to stop the test on a mismatch, because the loop and the checks after it index both
    // lists by the same position.
    ASSERT_EQ(entries.size(), std::size(expected));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const FolderEntry& e = entries[i];
        const Expect& x = expected[i];
        EXPECT_EQ(e.name, x.name);
        EXPECT_EQ(e.is_folder, x.folder) << x.name;
        EXPECT_EQ(e.is_file, x.file) << x.name;
        EXPECT_EQ(e.is_link, x.link) << x.name;
        EXPECT_EQ(e.read_only, x.read_only) << x.name;
        EXPECT_EQ(e.size, x.size) << x.name;
    }
    // Seconds from 1601 to 1970, then 100-ns units.
    EXPECT_EQ(entries[0].last_write_time, (1000000000ull + 11644473600ull) * 10000000ull + 5000000);
    // Index 2 is "link.rqx" and index 0 its target, so the link must show the target's time and
    // not its own.
    EXPECT_EQ(entries[2].last_write_time, entries[0].last_write_time);
}

TEST_F(FolderListing, SizesBeyond4GiBAreWhole) {
    const int fd = ::open(Path("big.rqx").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Cut to 32 bits, this size of 2^32 + 5 would come out as 5. The file is extended without
    // writing data, so it takes almost no disk space.
    ASSERT_EQ(::ftruncate(fd, (std::int64_t{1} << 32) + 5), 0); // sparse
    ::close(fd);
    // A pattern without wildcards is a plain name, and it too is matched without regard to case.
    const std::vector<FolderEntry> entries = Find("BIG.RQX");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].size, (std::uint64_t{1} << 32) + 5);
}

TEST_F(FolderListing, MissingFolderOrAFileForAFolder) {
    Write("plain", "");
    // The list starts with one stale entry to show that a failed search empties it and does not
    // leave old results to the caller.
    std::vector<FolderEntry> entries{FolderEntry{}};
    EXPECT_EQ(platform::find_files(Path("none"), "*", entries), winerr::PathNotFound);
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(platform::find_files(Path("plain"), "*", entries), winerr::PathNotFound);
    // A folder path may end in a separator.
    EXPECT_EQ(platform::find_files(dir_.path() + "/", "PLAIN", entries), 0u);
    EXPECT_EQ(entries.size(), 1u);
}

} // namespace
