/*
 * Checks a file class that opens with share modes, retries failures that may pass, and builds a
 * reader and writer lock with a waiting queue out of byte-range locks. System errors are reduced
 * to a small class and then to a status, while GetErrorText keeps the original error number. The
 * fixture records pauses instead of sleeping, so the number of recorded pauses tells whether a
 * failure was retried or returned at once. Contention cases drive helper processes by text
 * commands and probe single lock bytes to see how far a waiting process has come.
 */
#include "orv/os/backoff.h"
#include "orv/os/cosfile.h"
#include "orv/log/errorlog.h"
#include "platform/sysinfo.h"
#include "platform/timing.h"

#include "support/helper_process.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

using orv::Cosfile;
using orvtest::ReadWholeFile;
using orvtest::WriteWholeFile;
namespace osclass = orv::osclass;

// Several errors share a class: 2, 3 and 20 all become class 1 and then status 12. Errors without
// a class of their own, such as 87 or 112, end in class 8 and status 79.
TEST(OsClass, WindowsErrorsReduceToClassesAndStatuses) {
    struct Case {
        platform::WinError error;
        orv::OsClass cls;
        orv::Status status;
    };
    const Case cases[] = {
        {0, 0, 0},   {2, 1, 12}, {3, 1, 12},  {20, 1, 12}, {5, 2, 94},  {32, 3, 85},
        {33, 3, 85}, {87, 8, 79}, {6, 8, 79}, {8, 8, 79},  {112, 8, 79}, {161, 9, 11},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Cosfile::ClassifyError(c.error), c.cls) << c.error;
        EXPECT_EQ(orv::OsClassToOrvError(Cosfile::ClassifyError(c.error)), c.status) << c.error;
    }
    // The index is the class, so this table also covers classes that the cases above do not reach,
    // such as 5, which gives 101.
    const orv::Status byClass[] = {0, 12, 94, 85, 2, 101, 2, 3, 79, 11, 79};
    for (orv::OsClass c = 0; c < std::size(byClass); ++c) EXPECT_EQ(orv::OsClassToOrvError(c), byClass[c]) << c;
}

TEST(Backoff, DrawsFollowTheShiftedProductAndStirInTheCounter) {
    int counterReads = 0;
    platform::set_performance_counter_function([&] {
        ++counterReads;
        return std::uint64_t{0xABCD00010000};
    });
    orv::BackoffSetState(1);
    const std::uint32_t expected[] = {0x034689d0, 0x07620331, 0x14b800ac, 0x069c8be2, 0x18c33ceb};
    for (auto e : expected) EXPECT_EQ(orv::BackoffDraw(), e);
    EXPECT_EQ(counterReads, 1); // only the state with low 4 bits 0 took the counter
    // Back at state 1, the pause uses the first draw again: 0x034689d0 is 54954448, whose
    // remainder by 100 is 48, so the pause is 148 ms. The rule keeps pauses between 100 and 199
    // ms.
    orv::BackoffSetState(1);
    EXPECT_EQ(orv::BackoffRetryPause(), 100u + 0x034689d0u % 100u);
    // The hook refers to the local counterReads, so it must be gone before the test returns.
    platform::set_performance_counter_function(nullptr);
}

// Records the pauses instead of sleeping.
class CosfileTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::set_sleep_function([this](std::uint32_t ms) { sleeps_.push_back(ms); });
        path_ = dir_.file("data.orv");
    }
    // The sleep hook holds a pointer to this fixture and must be removed before the fixture is
    // destroyed.
    void TearDown() override { platform::set_sleep_function(nullptr); }

    orvtest::TempDir dir_;
    std::string path_;
    std::vector<std::uint32_t> sleeps_;
};

// Opens up the inner file object to the tests, so that the access, share mode and flags really
// used can be read back.
class ExposedCosfile : public Cosfile {
public:
    using Cosfile::OsFile;
};

TEST_F(CosfileTest, OpenModeTable) {
    using namespace platform;
    struct Case {
        int mode;
        unsigned access, share, flags;
        bool isPrivate;
    };
    const unsigned RW = AccessRead | AccessWrite;
    // Private does not simply mean unshared: mode 5 shares reading, writing and deleting, yet
    // counts as private. Mode 9 behaves like mode 1.
    const Case cases[] = {
        {0, AccessRead, ShareRead | ShareWrite, FlagRandomAccess, false},
        {1, RW, ShareRead | ShareWrite, FlagRandomAccess, false},
        {2, RW, 0, FlagRandomAccess, true},
        {3, RW, 0, FlagRandomAccess, true},
        {4, RW, ShareRead, FlagRandomAccess, true},
        {5, RW, ShareRead | ShareWrite | ShareDelete, FlagTemporary, true},
        {9, RW, ShareRead | ShareWrite, FlagRandomAccess, false},
    };
    WriteWholeFile(path_, "x");
    for (const auto& c : cases) {
        // A new object for each mode, gone before the next open, because modes 2 and 3 share the
        // file with nobody.
        ExposedCosfile f;
        ASSERT_EQ(f.SetName(path_), 0u);
        ASSERT_EQ(f.Open(c.mode), 0u) << c.mode;
        EXPECT_EQ(f.OsFile().Access(), c.access) << c.mode;
        EXPECT_EQ(f.OsFile().ShareMode(), c.share) << c.mode;
        EXPECT_EQ(f.OsFile().Flags(), c.flags) << c.mode;
        EXPECT_EQ(f.IsPrivate(), c.isPrivate) << c.mode;
    }
    // Mode 5 creates nothing: its disposition is open-existing.
    Cosfile f;
    f.SetName(dir_.file("new.orv"));
    EXPECT_EQ(f.Create(5), osclass::NotFound);
    EXPECT_EQ(f.Create(3), 0u);
    EXPECT_TRUE(orv::FileExists(dir_.file("new.orv")));
}

TEST_F(CosfileTest, MissingFileFailsAtOnce) {
    Cosfile f;
    EXPECT_EQ(f.Open(3), osclass::OutOfMemory); // no name set
    f.SetName(path_);
    EXPECT_EQ(f.Open(3), osclass::NotFound);
    EXPECT_TRUE(sleeps_.empty());
    // The bracketed number depends on the call that failed: 108 after Open, 165 after Create. The
    // number after it is the system error, which still tells a missing file (2) from a missing
    // folder (3) although both are class NotFound.
    EXPECT_EQ(f.GetErrorText(), "[108] 2: The system cannot find the file specified.");
    f.SetName(dir_.file("no/such/data.orv"));
    EXPECT_EQ(f.Open(3), osclass::NotFound);
    // Create does not make missing folders, so it can fail with NotFound as well.
    EXPECT_EQ(f.Create(3), osclass::NotFound);
    EXPECT_EQ(f.GetErrorText(), "[165] 3: The system cannot find the path specified.");
    EXPECT_TRUE(sleeps_.empty());
}

TEST_F(CosfileTest, AFolderIsRefusedAtOnce) {
    Cosfile f;
    f.SetName(dir_.path());
    // Unlike a file in use, a folder is refused without any retry, since waiting would not change
    // the answer.
    EXPECT_EQ(orv::OsClassToOrvError(f.Open(3)), orv::status::AccessDenied);
    EXPECT_EQ(orv::OsClassToOrvError(f.Create(3)), orv::status::AccessDenied);
    EXPECT_TRUE(sleeps_.empty());
    EXPECT_EQ(f.GetErrorText(), "[165] 5: Access is denied.");
}

// Below a root the name must stay inside: a name or link that leads out is
// refused at once with status 11, and nothing is created outside.
TEST_F(CosfileTest, ARootKeepsOpensAndCreatesInside) {
    const std::string root = dir_.file("root");
    const std::string outside = dir_.file("outside");
    std::filesystem::create_directories(root + "/sub");
    std::filesystem::create_directories(outside);
    std::filesystem::create_directory_symlink(outside, root + "/out");
    // The link target is relative, so it resolves to root/sub and stays below the root.
    std::filesystem::create_directory_symlink("sub", root + "/in");
    auto folder = std::make_shared<platform::RootFolder>();
    ASSERT_EQ(folder->Open(root), 0u);

    struct Case {
        std::string name;
        bool create;
        orv::Status status;
    };
    // The order matters: the first case creates a.orv, which the next two open, once directly and
    // once through the inner link. The outside folder exists, so if the root check let a create
    // through, c.orv would appear there and the check after the loop would find it.
    const Case cases[] = {
        {root + "/sub/a.orv", true, orv::status::Ok},
        {root + "/sub/a.orv", false, orv::status::Ok},
        {root + "/in/a.orv", false, orv::status::Ok}, // a link that stays inside
        {root + "/sub/b.orv", false, orv::status::FileNotFound},
        {root + "/sub", false, orv::status::AccessDenied},
        {root + "/out/c.orv", true, orv::status::BadFileName},
        {root + "/out/c.orv", false, orv::status::BadFileName},
        {root + "/../outside/c.orv", true, orv::status::BadFileName},
        {outside + "/c.orv", true, orv::status::BadFileName}, // not below the root at all
    };
    for (const Case& c : cases) {
        Cosfile f;
        f.SetName(c.name);
        f.SetRoot(folder);
        EXPECT_EQ(orv::OsClassToOrvError(c.create ? f.Create(3) : f.Open(3)), c.status) << c.name;
    }
    EXPECT_TRUE(sleeps_.empty());
    EXPECT_FALSE(std::filesystem::exists(outside + "/c.orv"));

    Cosfile f;
    f.SetName(root + "/out/c.orv");
    f.SetRoot(folder);
    EXPECT_EQ(f.Create(3), osclass::OutsideRoot);
    EXPECT_EQ(f.GetErrorText(), "[165] 161: The specified path is invalid.");
}

TEST_F(CosfileTest, TheNameInTheErrorLogHasItsControlBytesEscaped) {
    const std::string logPath = dir_.file("orv-errors.log");
    orv::LibraryErrorLog().SetFile(logPath);
    // A name the system refuses whatever happens (a component over 255
    // bytes): every attempt fails, and the last is logged.
    const std::string name = dir_.file("bad\nline\x1b[2J" + std::string(300, 'x'));
    Cosfile f;
    f.SetName(name);
    EXPECT_EQ(f.Open(3), osclass::Other);
    // The line feed must appear as a backslash and an n, and the escape byte as \x1b, so a file
    // name can neither split a log entry nor send control codes to a terminal.
    const std::string want =
        " Error 206 opening " + dir_.file("bad\\nline\\x1b[2J" + std::string(300, 'x')) + "\r\n";
    // Polled instead of read once, so the test does not depend on the entry being on disk when
    // Open returns.
    EXPECT_TRUE(orvtest::Eventually([&] { return ReadWholeFile(logPath).find(want) != std::string::npos; }))
        << ReadWholeFile(logPath);
    // The error log outlives this test, so it is taken off the file in the test's own folder.
    orv::LibraryErrorLog().SetFile("");
}

TEST_F(CosfileTest, FileHeldByAnotherProcessGives85AfterTheRetriesAndStaysIntact) {
    WriteWholeFile(path_, "precious contents");
    std::string logPath = dir_.file("orv-errors.log");
    orv::LibraryErrorLog().SetFile(logPath);

    orvtest::HelperProcess other("lockhelper");
    // Mode 3 shares nothing, so while the helper holds the file every other open meets error 32.
    ASSERT_EQ(other.Command("open 3 " + path_), "0");

    Cosfile f;
    f.SetName(path_);
    EXPECT_EQ(orv::OsClassToOrvError(f.Open(3)), orv::status::FileInUse);
    // With real sleeping, 100 pauses of 100 to 199 ms would hold the caller for 10 to about 20
    // seconds before status 85 comes back.
    ASSERT_EQ(sleeps_.size(), 100u);
    for (auto ms : sleeps_) {
        EXPECT_GE(ms, 100u);
        EXPECT_LE(ms, 199u);
    }
    EXPECT_EQ(f.GetErrorText(),
              "[108] 32: The process cannot access the file because it is being used by another process.");
    std::string wantLog = " Error 32 opening " + path_ + "\r\n";
    EXPECT_TRUE(orvtest::Eventually([&] { return ReadWholeFile(logPath).find(wantLog) != std::string::npos; }))
        << ReadWholeFile(logPath);

    // Creating always must not cut the file the other process holds.
    sleeps_.clear();
    // Emptying the file may only happen once the open has been granted; done earlier, it would
    // destroy the holder's data even though Create fails.
    EXPECT_EQ(orv::OsClassToOrvError(f.Create(3)), orv::status::FileInUse);
    EXPECT_EQ(sleeps_.size(), 100u);
    EXPECT_EQ(ReadWholeFile(path_), "precious contents");
    // The helper answers with the result, then the bytes in hex; its own handle still works after
    // the refused Create.
    EXPECT_EQ(other.Command("read 0 8"), "0 70726563696f7573"); // "precious"

    // A sharing opener cannot join an exclusive one either, and may once it is gone.
    sleeps_.clear();
    // Both sides have to agree: mode 1 offers to share, but the helper's mode 3 handle does not.
    EXPECT_EQ(f.Open(1), osclass::InUse);
    EXPECT_EQ(other.Command("close"), "0");
    EXPECT_EQ(f.Open(3), 0u);
    // The roles are now swapped, and the fixture's sleep hook does not reach into the helper
    // process, so its pauses are switched off there. The reply 3 that follows is the class for a
    // file in use.
    EXPECT_EQ(other.Command("pauses off"), "0");
    EXPECT_EQ(other.Command("open 1 " + path_), "3");
    EXPECT_EQ(other.Command("error"),
              "0 [108] 32: The process cannot access the file because it is being used by another process.");
    orv::LibraryErrorLog().SetFile("");
}

TEST_F(CosfileTest, SharedOpenersWorkTogether) {
    WriteWholeFile(path_, "0123456789");
    orvtest::HelperProcess other("lockhelper");
    ASSERT_EQ(other.Command("open 1 " + path_), "0");
    Cosfile f;
    f.SetName(path_);
    ASSERT_EQ(f.Open(1), 0u);
    // Arguments are data, length and offset: the file becomes 0123AB6789, and the helper sees the
    // change at once through its own handle.
    ASSERT_EQ(f.Write("AB", 2, 4), 0u);
    EXPECT_EQ(other.Command("read 3 4"), "0 33414236"); // "3AB6"
    EXPECT_EQ(other.Command("write 12 zz"), "0");
    std::uint64_t size = 0;
    EXPECT_EQ(f.GetSize(size), 0u);
    // The helper wrote 2 bytes at offset 12, past the old end at 10, so the file now ends at 14.
    EXPECT_EQ(size, 14u);
    EXPECT_EQ(f.Flush(), 0u);
    EXPECT_TRUE(sleeps_.empty());
}

TEST_F(CosfileTest, ShortReadsAndClosedFilesGiveTheirTexts) {
    WriteWholeFile(path_, "0123456789");
    Cosfile f;
    f.SetName(path_);
    ASSERT_EQ(f.Open(3), 0u);
    char buf[20];
    ASSERT_EQ(f.Read(buf, 10, 0), 0u);
    EXPECT_EQ(f.GetErrorText(), "");

    // Only 10 of the 20 bytes exist. A short read is retried like a file in use and reported only
    // after all 100 pauses.
    EXPECT_EQ(f.Read(buf, 20, 0), osclass::ShortTransfer);
    EXPECT_EQ(orv::OsClassToOrvError(osclass::ShortTransfer), orv::status::BadData);
    EXPECT_EQ(sleeps_.size(), 100u);
    EXPECT_EQ(f.GetErrorText(), "[265] 38: Reached the end of the file.");

    f.Close();
    sleeps_.clear();
    // On a closed file Read and Write return the general class Other, while GetSize returns
    // NotOpen; a caller cannot rely on NotOpen to recognise a closed file in every call.
    EXPECT_EQ(f.Read(buf, 4, 0), osclass::Other);
    EXPECT_EQ(f.GetErrorText(), "[256] 6: The handle is invalid.");
    EXPECT_EQ(sleeps_.size(), 100u);
    EXPECT_EQ(f.Write(buf, 4, 0), osclass::Other);
    EXPECT_EQ(f.GetErrorText(), "[337] 6: The handle is invalid.");
    std::uint64_t size = 1;
    EXPECT_EQ(f.GetSize(size), osclass::NotOpen);
    EXPECT_EQ(orv::OsClassToOrvError(osclass::NotOpen), orv::status::NotOpen);
    EXPECT_EQ(f.GetErrorText(), "[376] 6: The handle is invalid.");
}

TEST_F(CosfileTest, RefusedBlockingLockIsAFailure) {
    // A running program cannot be opened for writing, so the file is read-only
    // and the system refuses its exclusive locks.
    Cosfile f;
    f.SetName(platform::program_path().value());
    // Mode 0 asks for read access alone, which is what makes the system refuse the exclusive lock.
    ASSERT_EQ(f.Open(0), 0u);
    EXPECT_EQ(f.LockRange(0, 1), osclass::AccessDenied);
    EXPECT_EQ(f.GetErrorText(), "[728] 5: Access is denied.");
    EXPECT_TRUE(sleeps_.empty());
    // The reader lock reports it too instead of claiming a lock it does not hold.
    EXPECT_NE(f.LockShared(), 0u);
    EXPECT_EQ(f.HeldLock(), Cosfile::LockKind::None);
}

TEST_F(CosfileTest, LockWordAndQueueInOneProcess) {
    WriteWholeFile(path_, "x");
    Cosfile f;
    f.SetName(path_);
    ASSERT_EQ(f.Open(1), 0u);
    // A reader passes through the queue, leaves it again (slot -1) and keeps just one byte, n, of
    // the 256 that start at kLockOffset.
    ASSERT_EQ(f.LockShared(), 0u);
    EXPECT_EQ(f.HeldLock(), Cosfile::LockKind::Reader);
    EXPECT_EQ(f.QueueSlot(), -1);
    int n = f.ReaderByte();
    ASSERT_GE(n, 0);
    ASSERT_LE(n, 255);
    EXPECT_TRUE(orvtest::ByteLockedByOther(path_, Cosfile::kLockOffset + n));
    EXPECT_FALSE(orvtest::ByteLockedByOther(path_, Cosfile::kQueueOffset));

    // Called while the reader lock is still held: the object ends up as writer. A writer holds the
    // whole range, so it excludes readers whichever byte they picked; the loop samples both ends
    // and one byte between.
    ASSERT_EQ(f.LockExclusive(), 0u);
    EXPECT_EQ(f.HeldLock(), Cosfile::LockKind::Writer);
    for (unsigned b : {0u, 100u, 255u}) EXPECT_TRUE(orvtest::ByteLockedByOther(path_, Cosfile::kLockOffset + b));
    EXPECT_EQ(f.Unlock(), 0u);
    EXPECT_EQ(f.HeldLock(), Cosfile::LockKind::None);
    for (unsigned b : {0u, 100u, 255u}) EXPECT_FALSE(orvtest::ByteLockedByOther(path_, Cosfile::kLockOffset + b));
}

TEST_F(CosfileTest, QueueEntrantPassesHeldBytesThenWalksDown) {
    WriteWholeFile(path_, "x");
    orvtest::HelperProcess holder("lockhelper"), entrant("lockhelper");
    ASSERT_EQ(holder.Command("open 1 " + path_), "0");
    ASSERT_EQ(entrant.Command("open 1 " + path_), "0");
    const auto q = Cosfile::kQueueOffset;
    for (unsigned b = 0; b < 3; ++b)
        ASSERT_EQ(holder.Command("trylock " + std::to_string(q + b) + " 1"), "0");

    // Sent without waiting for the reply, which comes only when the entrant reaches byte 0;
    // Command would block here.
    entrant.Send("queue");
    // The entrant stops at byte 3 (3, 4 and 5 were free) and waits for byte 2.
    ASSERT_TRUE(orvtest::Eventually([&] { return orvtest::ByteLockedByOther(path_, q + 3); }));
    EXPECT_FALSE(orvtest::ByteLockedByOther(path_, q + 4));
    EXPECT_FALSE(orvtest::ByteLockedByOther(path_, q + 5));
    EXPECT_FALSE(entrant.ReplyWaiting());

    ASSERT_EQ(holder.Command("unlockrange " + std::to_string(q + 2) + " 1"), "0");
    // The entrant locks the lower byte before it lets go of the upper one, so once byte 3 is free,
    // byte 2 is already held and can be checked without polling. This overlap keeps its place in
    // the queue.
    ASSERT_TRUE(orvtest::Eventually([&] { return !orvtest::ByteLockedByOther(path_, q + 3); }));
    EXPECT_TRUE(orvtest::ByteLockedByOther(path_, q + 2));
    EXPECT_FALSE(entrant.ReplyWaiting());

    // With bytes 0 and 1 both free, the entrant walks from 2 to 0 without another wait and then
    // replies.
    ASSERT_EQ(holder.Command("unlockrange " + std::to_string(q) + " 2"), "0");
    EXPECT_EQ(entrant.Reply().value_or(""), "0 slot=0");
    EXPECT_TRUE(orvtest::ByteLockedByOther(path_, q));
    EXPECT_FALSE(orvtest::ByteLockedByOther(path_, q + 1));
}

TEST_F(CosfileTest, QueueAndWriterRangeOrderReadersAndWriters) {
    WriteWholeFile(path_, "x");
    orvtest::HelperProcess reader1("lockhelper"), writer("lockhelper"), reader2("lockhelper");
    for (auto* p : {&reader1, &writer, &reader2}) ASSERT_EQ(p->Command("open 1 " + path_), "0");
    const auto q = Cosfile::kQueueOffset;

    std::string r1 = reader1.Command("shared");
    // Which byte a reader gets is not fixed, so only the first 7 characters of the reply are
    // compared.
    ASSERT_EQ(r1.substr(0, 7), "0 byte=");

    // The writer queues, reaches the head and waits for the reader.
    writer.Send("writer");
    // The writer keeps the head byte of the queue while it waits for the range, and this is what
    // holds later arrivals back.
    ASSERT_TRUE(orvtest::Eventually([&] { return orvtest::ByteLockedByOther(path_, q); }));
    EXPECT_FALSE(writer.ReplyWaiting());

    // A second reader queues behind the writer instead of slipping in.
    reader2.Send("shared");
    ASSERT_TRUE(orvtest::Eventually([&] { return orvtest::ByteLockedByOther(path_, q + 1); }));
    EXPECT_FALSE(reader2.ReplyWaiting());

    // The first reader leaves: the writer gets the range, the second reader
    // moves to the head and waits for the writer.
    ASSERT_EQ(reader1.Command("unlock"), "0");
    EXPECT_EQ(writer.Reply().value_or(""), "0");
    // A locked head byte alone could still be the writer's; only together with byte 1 being free
    // does it show that the second reader has moved up.
    ASSERT_TRUE(orvtest::Eventually([&] {
        return orvtest::ByteLockedByOther(path_, q) && !orvtest::ByteLockedByOther(path_, q + 1);
    }));
    EXPECT_FALSE(reader2.ReplyWaiting());

    ASSERT_EQ(writer.Command("unlock"), "0");
    std::string r2 = reader2.Reply().value_or("");
    EXPECT_EQ(r2.substr(0, 7), "0 byte=");
    // Having its reader byte, the second reader gives up the head of the queue, so the next one
    // can enter.
    EXPECT_FALSE(orvtest::ByteLockedByOther(path_, q));
}

TEST_F(CosfileTest, FileExistsFindsFilesFoldersAndPatterns) {
    WriteWholeFile(path_, "x");
    struct Case {
        std::string path;
        bool found;
    };
    // The folder holds only data.orv: *.orv and dat?.orv both match it, the question mark standing
    // for the last letter of data, while *.txt matches nothing.
    const Case cases[] = {
        {path_, true},
        {dir_.path(), true},
        {dir_.file("missing.orv"), false},
        {dir_.file("*.orv"), true},
        {dir_.file("dat?.orv"), true},
        {dir_.file("*.txt"), false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(orv::FileExists(c.path), c.found) << c.path;
}

} // namespace
