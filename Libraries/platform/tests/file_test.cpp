/*
 * Checks the File class and its companion functions on real files: opening, positioned reads and
 * writes, resizing, deletion, byte-range locks, share modes and the probe for other openers. The
 * fixture gives each test a new folder and a path inside it, and the helpers read and write that
 * path through ordinary streams, which do not go through File. This lets a test look at the
 * contents while a File holds the path, even one that shares nothing. Several File objects in one
 * process play the part of separate openers, so claims and locks must belong to the open file and
 * not to the process. Results are Windows error codes, with 0 for success.
 */
#include "platform/file.h"
#include "platform/file_operations.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using platform::Disposition;
using platform::File;
namespace winerr = platform::winerr;

constexpr unsigned RW = platform::AccessRead | platform::AccessWrite;
constexpr unsigned ShareRW = platform::ShareRead | platform::ShareWrite;

// Gives each test its own folder, removed with its contents afterwards. The file path_ does not
// exist until a test writes it or opens it with a disposition that creates it.
class FileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // This must be a writable array, because mkdtemp replaces the X characters in place with
        // the name it chose.
        char tmpl[] = "/tmp/platform-file-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/data.bin";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // The stream is a temporary that is flushed and closed at the end of the statement, so the
    // text is in the file and no descriptor stays open when the helper returns.
    void WriteText(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
    // Returns an empty string for a missing file as well as for an empty one, so a test that cares
    // about the difference has to check existence separately.
    std::string ReadText() {
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string dir_;
    std::string path_;
};

TEST_F(FileTest, OpenExistingReportsMissingFileAndFolder) {
    File f;
    // The two errors differ by what is missing: FileNotFound when only the last name is absent,
    // PathNotFound when a folder on the way is. A creating disposition does not make missing
    // folders, so it gets PathNotFound too.
    EXPECT_EQ(f.Open(path_, RW, ShareRW, Disposition::OpenExisting), winerr::FileNotFound);
    EXPECT_EQ(f.Open(dir_ + "/no/such/file", RW, ShareRW, Disposition::OpenExisting), winerr::PathNotFound);
    EXPECT_EQ(f.Open(dir_ + "/no/file", RW, ShareRW, Disposition::CreateAlways), winerr::PathNotFound);
    EXPECT_FALSE(f.IsOpen());
    WriteText("x");
    EXPECT_EQ(f.Open(path_, RW, ShareRW, Disposition::CreateNew), winerr::FileExists);
    // A folder exists under this name, yet opening it as a file is refused with AccessDenied and
    // not reported as missing.
    EXPECT_EQ(f.Open(dir_, RW, ShareRW, Disposition::OpenExisting), winerr::AccessDenied);
}

TEST_F(FileTest, DescriptorIsCloseOnExec) {
    File f;
    ASSERT_EQ(f.Open(path_, RW, ShareRW, Disposition::CreateAlways), 0u);
    int flags = fcntl(f.Descriptor(), F_GETFD);
    EXPECT_NE(flags & FD_CLOEXEC, 0);
}

TEST_F(FileTest, PositionedReadsWritesAndSize) {
    File f;
    ASSERT_EQ(f.Open(path_, RW, ShareRW, Disposition::CreateAlways), 0u);
    std::size_t done = 0;
    // Writing 5 bytes at offset 10 of an empty file makes it 10 + 5 = 15 bytes long. The gap
    // before the text must read back as zeros, which the read at offset 0 checks.
    ASSERT_EQ(f.WriteAt("hello", 5, 10, done), 0u);
    EXPECT_EQ(done, 5u);
    std::uint64_t size = 0;
    ASSERT_EQ(f.Size(size), 0u);
    EXPECT_EQ(size, 15u);
    char buf[8] = {};
    ASSERT_EQ(f.ReadAt(buf, 8, 10, done), 0u);
    EXPECT_EQ(done, 5u); // short at the end of the file, not an error
    EXPECT_EQ(std::string(buf, 5), "hello");
    ASSERT_EQ(f.ReadAt(buf, 4, 0, done), 0u);
    EXPECT_EQ(done, 4u);
    EXPECT_EQ(std::string(buf, 4), std::string(4, '\0'));
    EXPECT_EQ(f.Flush(), 0u);
    // An offset of 2^63 does not fit a signed 64-bit file offset and would turn negative, so it
    // must be refused with NegativeSeek.
    EXPECT_EQ(f.ReadAt(buf, 1, std::uint64_t{1} << 63, done), winerr::NegativeSeek);
}

TEST_F(FileTest, SetSizeCutsAndExtends) {
    File f;
    ASSERT_EQ(f.Open(path_, RW, ShareRW, Disposition::CreateAlways), 0u);
    std::size_t done = 0;
    ASSERT_EQ(f.WriteAt("abcdefgh", 8, 0, done), 0u);
    ASSERT_EQ(f.SetSize(3), 0u);
    EXPECT_EQ(ReadText(), "abc");
    ASSERT_EQ(f.SetSize(5), 0u);
    // The length is given because the literal contains zero bytes; without it the string would end
    // after "abc" and the two added bytes would go unchecked.
    EXPECT_EQ(ReadText(), std::string("abc\0\0", 5));
    EXPECT_EQ(f.SetSize(std::uint64_t{1} << 63), winerr::NegativeSeek);

    File reader;
    ASSERT_EQ(reader.Open(path_, platform::AccessRead, ShareRW, Disposition::OpenExisting), 0u);
    // The reader may open the file beside f since both share reading and writing, but it has no
    // write access itself. The refused call must leave the size at 5.
    EXPECT_EQ(reader.SetSize(0), winerr::AccessDenied);
    EXPECT_EQ(ReadText().size(), 5u);
    File closed;
    EXPECT_EQ(closed.SetSize(0), winerr::InvalidHandle);
}

// A deleted file stays usable by its openers, who can tell that its name is gone.
TEST_F(FileTest, DeleteFileAndStillNamed) {
    File f;
    // A File that was never opened answers false here and reports no error.
    EXPECT_FALSE(f.StillNamed());
    ASSERT_EQ(f.Open(path_, RW, ShareRW | platform::ShareDelete, Disposition::CreateAlways), 0u);
    EXPECT_TRUE(f.StillNamed());
    // Takes the path of the file, not of the folder. The last check of this test shows that a
    // missing folder makes it fail, without fixing which error comes back.
    EXPECT_EQ(platform::FlushFolderOf(path_), 0u);
    EXPECT_EQ(platform::delete_file(path_), 0u);
    EXPECT_FALSE(f.StillNamed());
    EXPECT_FALSE(std::filesystem::exists(path_));
    std::size_t done = 0;
    // The open descriptor keeps the file's data alive after its name is removed, so writing still
    // succeeds.
    EXPECT_EQ(f.WriteAt("x", 1, 0, done), 0u);
    EXPECT_EQ(platform::delete_file(path_), winerr::FileNotFound);
    EXPECT_EQ(platform::delete_file(dir_ + "/no/file"), winerr::PathNotFound);
    EXPECT_NE(platform::FlushFolderOf(dir_ + "/no/file"), 0u);
}

TEST_F(FileTest, ClosedFileAndMissingAccessGiveWindowsErrors) {
    File f;
    char buf[4];
    std::size_t done = 0;
    std::uint64_t size = 0;
    // Each operation on a File that is not open must answer InvalidHandle, whatever its other
    // arguments are.
    EXPECT_EQ(f.ReadAt(buf, 4, 0, done), winerr::InvalidHandle);
    EXPECT_EQ(f.WriteAt(buf, 4, 0, done), winerr::InvalidHandle);
    EXPECT_EQ(f.Size(size), winerr::InvalidHandle);
    EXPECT_EQ(f.Flush(), winerr::InvalidHandle);
    EXPECT_EQ(f.LockRange(0, 1, false), winerr::InvalidHandle);

    WriteText("abcd");
    ASSERT_EQ(f.Open(path_, platform::AccessRead, ShareRW, Disposition::OpenExisting), 0u);
    // Access is that of this open, not of the file on disk: the file is writable, but it was
    // opened for reading only. The contents are read back to show that nothing got through.
    EXPECT_EQ(f.WriteAt("z", 1, 0, done), winerr::AccessDenied);
    EXPECT_EQ(ReadText(), "abcd");
}

// Two File objects on the same path act as rival openers within one process. Locks tied to the
// process could not conflict here, so the refusals below depend on each open file owning its
// locks.
TEST_F(FileTest, RangeLocksBelongToEachOpenFile) {
    File a, b;
    ASSERT_EQ(a.Open(path_, RW, ShareRW, Disposition::CreateAlways), 0u);
    ASSERT_EQ(b.Open(path_, RW, ShareRW, Disposition::OpenExisting), 0u);
    EXPECT_FALSE(b.RangeLockedByOther(100, 10));
    // The lock covers bytes 100 to 109. A query for 109 to 113 therefore meets it in one byte,
    // while one that starts at 110 does not.
    ASSERT_EQ(a.LockRange(100, 10, false), 0u);
    EXPECT_TRUE(b.RangeLockedByOther(109, 5)); // one byte of it is a's
    EXPECT_FALSE(b.RangeLockedByOther(110, 5));
    EXPECT_FALSE(a.RangeLockedByOther(100, 10)); // its own locks do not count
    EXPECT_EQ(b.LockRange(105, 1, false), winerr::LockViolation);
    EXPECT_EQ(b.LockRange(110, 5, false), 0u); // adjacent range is free
    EXPECT_EQ(a.LockRange(100, 10, false), 0u); // the holder may lock again
    ASSERT_EQ(a.UnlockRange(100, 10), 0u);
    EXPECT_EQ(b.LockRange(105, 1, true), 0u);
    // Closing drops the locks of that open file.
    b.Close();
    // The range 105 to 114 overlaps both locks that b took, byte 105 and bytes 110 to 114, so
    // success shows that its close released the two of them.
    EXPECT_EQ(a.LockRange(105, 10, false), 0u);
    // The reserved share bytes cannot be locked.
    EXPECT_EQ(a.LockRange(File::kShareLockBase - 1, 2, false), winerr::InvalidParameter);
    // An empty range is refused, and so was the two-byte range above, of which only the second
    // byte is reserved.
    EXPECT_EQ(a.LockRange(0, 0, false), winerr::InvalidParameter);
}

TEST_F(FileTest, ReadOnlyFileStillTakesLocks) {
    WriteText("abcd");
    File a, b;
    ASSERT_EQ(a.Open(path_, platform::AccessRead, ShareRW, Disposition::OpenExisting), 0u);
    ASSERT_EQ(b.Open(path_, platform::AccessRead, ShareRW, Disposition::OpenExisting), 0u);
    // Locking needs neither write access nor existing bytes: the offset lies far beyond the end of
    // this 4-byte file, yet the second opener still meets the conflict.
    EXPECT_EQ(a.LockRange(0x7FFFFE00, 1, false), 0u);
    EXPECT_EQ(b.LockRange(0x7FFFFE00, 1, false), winerr::LockViolation);
}

// Share modes: a second opener with the given access and sharing, while a first
// opener holds the file with its own access and sharing.
TEST_F(FileTest, ShareModesFollowWindowsRules) {
    constexpr unsigned R = platform::AccessRead, W = platform::AccessWrite;
    constexpr unsigned SR = platform::ShareRead, SW = platform::ShareWrite;
    // One pair of openers: the access and sharing of the first, then of the second, and whether
    // the second may open while the first is still open.
    struct Case {
        unsigned access1, share1, access2, share2;
        bool ok;
    };
    // The rule works in both directions: each opener's access must be allowed by the other's
    // sharing. In the sixth row the first allows everything, but the second shares only reading
    // while the first holds write access, so the second is refused.
    const Case cases[] = {
        {R | W, SR | SW, R | W, SR | SW, true},  // both share everything
        {R | W, 0, R, SR | SW, false},           // first denies all
        {R | W, SR, R, SR | SW, true},           // reader allowed
        {R | W, SR, R | W, SR | SW, false},      // writer denied
        {R, SR | SW, R | W, SR, true},           // second denies writing; the first only reads
        {R | W, SR | SW, R, SR, false},          // second denies writing but the first writes
        {R, SR, R, SR, true},                    // two readers denying writing
        {R, SR, R | W, SR, false},               // writer against a write-denier
        {R | W, SR | SW, R | W, 0, false},       // exclusive opener after a sharing one
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        File a, b;
        // OpenAlways creates the file in the first round and reuses it in later ones. The index is
        // printed on failure to tell which row is at fault.
        ASSERT_EQ(a.Open(path_, c.access1, c.share1, Disposition::OpenAlways), 0u) << i;
        EXPECT_EQ(b.Open(path_, c.access2, c.share2, Disposition::OpenExisting),
                  c.ok ? winerr::Success : winerr::SharingViolation)
            << i;
        // The first opener's claim ends with its close.
        a.Close();
        // In the refused rows b is not open at this point, so Close must also accept a File that
        // holds nothing.
        b.Close();
        // The same request has to succeed once it is alone, which shows that a refusal came from
        // the first opener's claim and not from the request itself.
        EXPECT_EQ(b.Open(path_, c.access2, c.share2, Disposition::OpenExisting), 0u) << i;
    }
}

TEST_F(FileTest, CreateAlwaysNeverCutsAFileHeldByAnotherOpener) {
    WriteText("precious");
    File holder, creator;
    ASSERT_EQ(holder.Open(path_, RW, 0, Disposition::OpenExisting), 0u);
    // The share check has to come before the file is cut. If opening truncated it first, the call
    // would still fail but the holder's data would be gone.
    EXPECT_EQ(creator.Open(path_, RW, 0, Disposition::CreateAlways), winerr::SharingViolation);
    EXPECT_EQ(ReadText(), "precious");
    holder.Close();
    ASSERT_EQ(creator.Open(path_, RW, 0, Disposition::CreateAlways), 0u);
    EXPECT_EQ(ReadText(), "");
}

TEST_F(FileTest, FailedOpenLeavesNoClaimBehind) {
    File holder, second;
    ASSERT_EQ(holder.Open(path_, RW, platform::ShareRead, Disposition::CreateAlways), 0u);
    // This opener breaks the rule both ways: it wants to write where the holder shares only
    // reading, and it shares nothing itself.
    EXPECT_EQ(second.Open(path_, RW, 0, Disposition::OpenExisting), winerr::SharingViolation);
    // The refused opener's deny claim must not linger and refuse a reader.
    File reader;
    EXPECT_EQ(reader.Open(path_, platform::AccessRead, ShareRW, Disposition::OpenExisting), 0u);
}

// With this flag the name itself must be a regular file: links, folders and pipes are refused
// whatever the disposition asks for. The checks after the loop confirm that a refusal has no side
// effect on a link's target.
TEST_F(FileTest, PlainFileOnlyOpensNothingButARegularFile) {
    WriteText("target");
    const std::string link = dir_ + "/link";
    const std::string dangling = dir_ + "/dangling";
    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(::symlink(path_.c_str(), link.c_str()), 0);
    // The link's target does not exist, so an open that followed the link with OpenAlways would
    // create it. The test later checks that "created" is still missing.
    ASSERT_EQ(::symlink((dir_ + "/created").c_str(), dangling.c_str()), 0);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        Disposition disposition;
        platform::WinError result;
    };
    const Case cases[] = {
        {path_, Disposition::OpenExisting, 0},
        {link, Disposition::OpenExisting, winerr::AccessDenied},
        {link, Disposition::CreateAlways, winerr::AccessDenied}, // the target is not cut
        {dangling, Disposition::OpenAlways, winerr::AccessDenied}, // nothing is created
        {dir_, Disposition::OpenExisting, winerr::AccessDenied},
        {fifo, Disposition::OpenExisting, winerr::AccessDenied}, // and no wait for a writer
        {dir_ + "/missing", Disposition::OpenExisting, winerr::FileNotFound},
    };
    for (const Case& c : cases) {
        File f;
        EXPECT_EQ(f.Open(c.path, RW, 0, c.disposition, platform::FlagPlainFileOnly), c.result)
            << c.path;
        // A refused open must leave the File closed, with no descriptor held for the object that
        // was turned down.
        EXPECT_EQ(f.IsOpen(), c.result == 0) << c.path;
    }
    EXPECT_EQ(ReadText(), "target");
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/created"));

    // A plain file opened so reads as usual.
    File f;
    ASSERT_EQ(f.Open(path_, RW, 0, Disposition::OpenExisting, platform::FlagPlainFileOnly), 0u);
    // Non-blocking mode must not be left on the descriptor the caller gets, since it would stay in
    // force for later use of it.
    EXPECT_EQ(::fcntl(f.Descriptor(), F_GETFL) & O_NONBLOCK, 0);
    char buffer[6];
    std::size_t done = 0;
    EXPECT_EQ(f.ReadAt(buffer, sizeof buffer, 0, done), 0u);
    // The buffer has no terminating zero, so the length comes from the count that was read.
    EXPECT_EQ(std::string(buffer, done), "target");
}

TEST_F(FileTest, ProbeSeesOtherOpenersThatUseNoShareModes) {
    WriteText("request");
    File f;
    EXPECT_EQ(f.ProbeOtherOpeners(), winerr::InvalidHandle);
    ASSERT_EQ(f.Open(path_, RW, platform::ShareDelete, Disposition::OpenExisting), 0u);
    // The file's own descriptor must not count as another opener, so the probe succeeds while f
    // alone has it open.
    EXPECT_EQ(f.ProbeOtherOpeners(), 0u);
    // A writer that knows nothing of the share modes, as another program is.
    const int writer = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    EXPECT_EQ(f.ProbeOtherOpeners(), winerr::SharingViolation);
    EXPECT_EQ(f.ProbeOtherOpeners(), winerr::SharingViolation); // asking changes nothing
    ::close(writer);
    // The answer reflects the present moment: as soon as the writer's descriptor is closed, the
    // same File gets success again.
    EXPECT_EQ(f.ProbeOtherOpeners(), 0u);
    // The probe leaves nothing behind that would hold up the next opener.
    const int next = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    // With O_NONBLOCK, an open that runs into another holder's file lease fails at once where it
    // would otherwise wait, so anything left by the probe shows up as a failed open and not as a
    // stalled test.
    EXPECT_GE(next, 0);
    ::close(next);
}

} // namespace
