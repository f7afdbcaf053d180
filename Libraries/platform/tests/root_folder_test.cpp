/*
 * Opens, creates, deletes and flushes files by relative path below one open folder, and checks
 * that neither dot-dot names nor links reach anything beside it. The fixture builds a tree whose
 * links lead inside, outside, to missing files or in a circle. The parameterised tests run once
 * with open_beneath and once with open_beneath_walk, and both must give the same results. A
 * successful open is judged by inode number and a refusal by errno, and the outside folder is then
 * searched for stray files. The remaining tests cover Below, DeleteFile, FlushFolderOf and
 * File::Open, whose failures are Windows error codes.
 */
#include "platform/file.h"
#include "platform/root_folder.h"

#include "support/temp_folder.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using platform::Disposition;
using platform::File;
using platform::RootFolder;
namespace winerr = platform::winerr;

using Opener = std::function<int(int, const std::string&, int, mode_t)>;

// base/root is the folder; base/outside lies beside it. Inside: x.dat, sub/
// with its own x.dat, links that stay inside, links that lead out, a dangling
// link to a new file inside and one to a new file outside, a loop.
class RootFolderTest : public ::testing::TestWithParam<const char*> {
protected:
    // Runs before each test, so files that one test creates or deletes cannot change the result of
    // another.
    void SetUp() override {
        // Resolving the temp path first keeps links out of base. Otherwise a refusal of an
        // absolute path could come from a link above the folder.
        base = fs::canonical(dir.path()).string();
        root = base + "/root";
        outside = base + "/outside";
        fs::create_directories(root + "/sub");
        fs::create_directories(outside);
        // All three files are called x.dat, so a path resolved wrongly would still find a file to
        // open, and only the inode tells which one it was.
        for (const std::string& file : {root + "/x.dat", root + "/sub/x.dat", outside + "/x.dat"})
            std::ofstream(file) << file;
        fs::create_directory_symlink("sub", root + "/inlink");
        fs::create_directory_symlink(root + "/sub", root + "/abslink"); // inside, but absolute
        fs::create_directory_symlink("../outside", root + "/outlink");
        // Link text is resolved from the folder that holds the link: ".." in root/sub gives root,
        // which is still inside, while "../.." on the next line gives base, which is not.
        fs::create_directory_symlink("..", root + "/sub/up");
        fs::create_directory_symlink("../..", root + "/sub/upup");
        fs::create_symlink("new-in.dat", root + "/dangling-in");
        fs::create_symlink("../outside/new-out.dat", root + "/dangling-out");
        fs::create_symlink("loop", root + "/loop");
        ASSERT_EQ(folder.Open(root), winerr::Success);
    }

    // Picks the function under test from the suite parameter. A TEST_F test on this fixture has no
    // parameter and must not call it.
    Opener Open() const {
        // The parameter is a const char*, so it is turned into a string to compare the text and
        // not the pointers.
        if (std::string(GetParam()) == "walk")
            return platform::open_beneath_walk;
        return platform::open_beneath;
    }

    // Follows links, as stat does, and gives 0 for a path that cannot be read. Inode numbers
    // identify a file only within one file system, which holds here because the whole tree lies
    // under one temp folder.
    static ino_t Inode(const std::string& path) {
        struct stat st{};
        return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    }

    TempFolder dir;
    std::string base, root, outside;
    RootFolder folder;
};

INSTANTIATE_TEST_SUITE_P(Methods, RootFolderTest, ::testing::Values("kernel", "walk"));

TEST_P(RootFolderTest, OpensBelowTheFolderAndNeverOutside) {
    struct Case {
        std::string relative;
        int flags;
        std::string opened; // the file that must have been opened; empty: refused
        int error;          // errno of a refusal
    };
    const int readOnly = O_RDONLY | O_CLOEXEC;
    // The cases share one tree and depend on their order: new.dat is created with O_EXCL first,
    // and the same call then fails with EEXIST. abslink is refused although its target is inside,
    // because an absolute target starts again at "/". dangling-in with O_CREAT creates the link's
    // target, but with O_EXCL the link itself counts as an existing name.
    const std::vector<Case> cases = {
        {"x.dat", readOnly, root + "/x.dat", 0},
        {"", readOnly | O_DIRECTORY, root, 0},
        {".", readOnly | O_DIRECTORY, root, 0},
        {"sub/x.dat", readOnly, root + "/sub/x.dat", 0},
        {"sub/../x.dat", readOnly, root + "/x.dat", 0},
        {"sub//./x.dat", readOnly, root + "/sub/x.dat", 0},
        {"inlink/x.dat", readOnly, root + "/sub/x.dat", 0},
        {"sub/up/x.dat", readOnly, root + "/x.dat", 0},
        {"..", readOnly | O_DIRECTORY, "", EXDEV},
        {"../outside/x.dat", readOnly, "", EXDEV},
        {"sub/../../outside/x.dat", readOnly, "", EXDEV},
        {root + "/x.dat", readOnly, "", EXDEV}, // absolute
        {"abslink/x.dat", readOnly, "", EXDEV},
        {"outlink/x.dat", readOnly, "", EXDEV},
        {"sub/upup/outside/x.dat", readOnly, "", EXDEV},
        {"loop", readOnly, "", ELOOP},
        {"loop/x.dat", readOnly, "", ELOOP},
        {"missing/x.dat", readOnly, "", ENOENT},
        {"missing.dat", readOnly, "", ENOENT},
        {"x.dat/y", readOnly, "", ENOTDIR},
        {"sub", O_RDWR | O_CLOEXEC, "", EISDIR},
        {"dangling-in", O_RDWR | O_CREAT | O_CLOEXEC, root + "/new-in.dat", 0},
        {"dangling-out", O_RDWR | O_CREAT | O_CLOEXEC, "", EXDEV},
        {"outlink/new.dat", O_RDWR | O_CREAT | O_CLOEXEC, "", EXDEV},
        {"new.dat", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, root + "/new.dat", 0},
        {"new.dat", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, "", EEXIST},
        {"dangling-in", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, "", EEXIST},
        {"inlink", readOnly | O_NOFOLLOW, "", ELOOP},
    };
    const Opener open = Open();
    for (const Case& c : cases) {
        // Cleared so that an error left by an earlier case cannot pass for the error of this one.
        errno = 0;
        const int fd = open(folder.Descriptor(), c.relative, c.flags, 0644);
        if (c.opened.empty()) {
            EXPECT_LT(fd, 0) << c.relative;
            EXPECT_EQ(errno, c.error) << c.relative;
        } else {
            ASSERT_GE(fd, 0) << c.relative << ": " << std::strerror(errno);
            struct stat st{};
            ASSERT_EQ(::fstat(fd, &st), 0);
            // The expected inode is read after the open, so this also works for files that the
            // open has just created.
            EXPECT_EQ(st.st_ino, Inode(c.opened)) << c.relative;
        }
        if (fd >= 0)
            ::close(fd);
    }
    // An EXDEV result alone would not show that nothing was created on the way, so the targets of
    // the refused creates are looked up directly.
    EXPECT_FALSE(fs::exists(outside + "/new-out.dat"));
    EXPECT_FALSE(fs::exists(outside + "/new.dat"));
}

TEST_P(RootFolderTest, AFolderSwappedForALinkOutNeverLeadsOutside) {
    // root/flip is a folder with x.dat in it; root/swap is a link to outside.
    // One thread keeps exchanging the two names while this one opens
    // flip/x.dat and creates new files in flip/.
    fs::create_directories(root + "/flip");
    std::ofstream(root + "/flip/x.dat") << "in";
    fs::create_directory_symlink(outside, root + "/swap");
    // Taken before the thread starts, while flip is still the real folder. Later the same path
    // could give the inode of the file outside.
    const ino_t inside = Inode(root + "/flip/x.dat");

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        // RENAME_EXCHANGE swaps both names in one step, so flip exists at every moment and an open
        // should not fail merely because the name is missing.
        while (!stop.load())
            ::renameat2(folder.Descriptor(), "flip", folder.Descriptor(), "swap", RENAME_EXCHANGE);
    });
    const Opener open = Open();
    int opened = 0, refused = 0, created = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Runs at least 2000 rounds and then goes on until both outcomes have been seen, since a fast
    // machine may finish the rounds without meeting a swap. The deadline ends the loop if one
    // outcome never comes.
    for (int i = 0; (i < 2000 || opened == 0 || refused == 0) &&
                    std::chrono::steady_clock::now() < deadline;
         ++i) {
        int fd = open(folder.Descriptor(), "flip/x.dat", O_RDONLY | O_CLOEXEC, 0);
        if (fd >= 0) {
            struct stat st{};
            ASSERT_EQ(::fstat(fd, &st), 0);
            EXPECT_EQ(st.st_ino, inside) << "opened a file outside the folder";
            ::close(fd);
            ++opened;
        } else {
            // Led out; or, for the walk, a name that kept changing between
            // looks until the budget for links ran out.
            EXPECT_TRUE(errno == EXDEV || errno == ELOOP) << std::strerror(errno);
            ++refused;
        }
        // A new name in each round makes every open try to create a file. A refusal is not counted
        // here, because flip may be the link at that moment.
        const std::string name = "flip/new-" + std::to_string(i) + ".dat";
        fd = open(folder.Descriptor(), name, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
            ++created;
        }
    }
    // Must be set before the join, or the thread would never leave its loop.
    stop = true;
    swapper.join();
    EXPECT_GT(opened, 0);
    EXPECT_GT(refused, 0) << "the swap never met an open";
    EXPECT_GT(created, 0);
    // Counted after the join and through the real path of the outside folder, which the exchange
    // of names does not touch. Only the x.dat from SetUp may be there.
    std::size_t outsideFiles = 0;
    for (const auto& entry : fs::directory_iterator(outside))
        outsideFiles += entry.path().filename() != "x.dat" ? 1 : 0;
    EXPECT_EQ(outsideFiles, 0u) << "files were created outside the folder";
}

TEST(RootFolder, BelowComparesNameByName) {
    TempFolder dir;
    RootFolder folder;
    ASSERT_EQ(folder.Open(dir.path()), winerr::Success);
    const std::string& root = dir.path();
    EXPECT_EQ(folder.Below(root), "");
    EXPECT_EQ(folder.Below(root + "/a/b.dat"), "a/b.dat");
    // This path begins with the same text as the folder, but its last name goes on with a "2", so
    // a plain prefix comparison would wrongly accept it.
    EXPECT_EQ(folder.Below(root + "2/b.dat"), std::nullopt);
    EXPECT_EQ(folder.Below("/elsewhere"), std::nullopt);
    EXPECT_EQ(folder.Below("relative"), std::nullopt);

    // The top folder already ends in a slash, so the rest starts right after it: "/etc/x" gives
    // "etc/x" and must not lose a letter.
    RootFolder top;
    ASSERT_EQ(top.Open("/"), winerr::Success);
    EXPECT_EQ(top.Below("/etc/x"), "etc/x");

    RootFolder missing;
    EXPECT_EQ(missing.Open(root + "/missing"), winerr::PathNotFound);
    std::ofstream(root + "/file") << "x";
    EXPECT_EQ(missing.Open(root + "/file"), winerr::PathNotFound);
    // Neither failed Open may leave the object looking open.
    EXPECT_FALSE(missing.IsOpen());
}

// Deleting a file and forcing its folder to disk below the folder: the walk to
// the file's folder stays inside, so a file outside is never deleted.
TEST_F(RootFolderTest, DeletesAndFlushesOnlyBelowTheFolder) {
    struct Case {
        std::string relative;
        platform::WinError deleted;
        platform::WinError flushed;
    };
    // The order matters: x.dat is deleted by the first row and so is missing in the second, where
    // the flush still succeeds because it needs only the folder. sub/up leads back to root, so one
    // more ".." steps out. In the last row the folder part lies inside and can be flushed, but
    // ".." as the final name cannot be deleted.
    const Case cases[] = {
        {"x.dat", winerr::Success, winerr::Success},
        {"x.dat", winerr::FileNotFound, winerr::Success},
        {"inlink/x.dat", winerr::Success, winerr::Success},
        {"nosub/x.dat", winerr::PathNotFound, winerr::PathNotFound},
        {"outlink/x.dat", winerr::BadPathname, winerr::BadPathname},
        {"../outside/x.dat", winerr::BadPathname, winerr::BadPathname},
        {"sub/up/../outside/x.dat", winerr::BadPathname, winerr::BadPathname},
        {"sub/..", winerr::BadPathname, winerr::Success},
    };
    for (const Case& c : cases) {
        // Flushed before the delete, so each row's flush sees the tree as the earlier rows left
        // it.
        EXPECT_EQ(platform::FlushFolderOf(folder, c.relative), c.flushed) << c.relative;
        EXPECT_EQ(platform::DeleteFile(folder, c.relative), c.deleted) << c.relative;
    }
    EXPECT_FALSE(fs::exists(root + "/x.dat"));
    EXPECT_FALSE(fs::exists(root + "/sub/x.dat"));
    EXPECT_TRUE(fs::exists(outside + "/x.dat"));
    EXPECT_TRUE(fs::is_directory(root + "/sub"));
    RootFolder closed;
    EXPECT_EQ(platform::DeleteFile(closed, "x.dat"), winerr::InvalidHandle);
}

// File::Open below a folder: the same Windows errors as an open by path, and
// 161 for a path that leads out.
TEST(RootFolder, FileOpensBelowTheFolderWithWindowsErrors) {
    TempFolder dir;
    const std::string base = fs::canonical(dir.path()).string();
    fs::create_directories(base + "/root/sub");
    fs::create_directories(base + "/outside");
    fs::create_directory_symlink("../outside", base + "/root/out");
    RootFolder folder;
    ASSERT_EQ(folder.Open(base + "/root"), winerr::Success);
    constexpr unsigned RW = platform::AccessRead | platform::AccessWrite;

    File f;
    // Leaves sub/a.dat behind, which the OpenExisting and CreateNew rows below rely on.
    EXPECT_EQ(f.Open(folder, "sub/a.dat", RW, 0, Disposition::CreateAlways), winerr::Success);
    EXPECT_TRUE(fs::exists(base + "/root/sub/a.dat"));
    f.Close();
    struct Case {
        std::string relative;
        Disposition disposition;
        platform::WinError error;
        bool folder;
    };
    // A missing last name gives FileNotFound, while a missing folder on the way gives
    // PathNotFound, even for CreateAlways. The empty path names the open folder itself and is
    // reported like any other folder.
    const Case cases[] = {
        {"sub/a.dat", Disposition::OpenExisting, winerr::Success, false},
        {"sub/b.dat", Disposition::OpenExisting, winerr::FileNotFound, false},
        {"nosub/b.dat", Disposition::OpenExisting, winerr::PathNotFound, false},
        {"nosub/b.dat", Disposition::CreateAlways, winerr::PathNotFound, false},
        {"sub/a.dat", Disposition::CreateNew, winerr::FileExists, false},
        {"sub", Disposition::OpenExisting, winerr::AccessDenied, true},
        {"", Disposition::OpenExisting, winerr::AccessDenied, true},
        {"out/c.dat", Disposition::CreateAlways, winerr::BadPathname, false},
        {"../outside/c.dat", Disposition::CreateAlways, winerr::BadPathname, false},
        {"sub/../../outside/c.dat", Disposition::OpenExisting, winerr::BadPathname, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(f.Open(folder, c.relative, RW, 0, c.disposition), c.error) << c.relative;
        // Tells the AccessDenied of a folder apart from other errors. It is read before Close,
        // while it still describes the open just made.
        EXPECT_EQ(f.OpenNamedFolder(), c.folder) << c.relative;
        f.Close();
    }
    EXPECT_FALSE(fs::exists(base + "/outside/c.dat"));
    // An open by path reports a folder the same way.
    EXPECT_EQ(f.Open(base + "/root/sub", RW, 0, Disposition::OpenExisting), winerr::AccessDenied);
    EXPECT_TRUE(f.OpenNamedFolder());
    EXPECT_EQ(f.Open(base + "/root/none", RW, 0, Disposition::OpenExisting), winerr::FileNotFound);
    // There is no Close since the flag was true, so the failed Open itself has to reset it.
    EXPECT_FALSE(f.OpenNamedFolder());
    // Without an open folder nothing is opened.
    RootFolder closed;
    EXPECT_EQ(f.Open(closed, "sub/a.dat", RW, 0, Disposition::OpenExisting), winerr::InvalidHandle);
}

} // namespace
