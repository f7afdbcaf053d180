/*
 * Checks the move, replacing move and delete functions on real files in a temporary folder. Each
 * test sets up names through the fixture, runs an operation, then looks at both the returned
 * Windows number and what is left on disk. Symbolic links, open files and two threads racing for
 * one name cover cases where a simple check before the move would not be enough.
 */
#include "platform/file_operations.h"

#include "support/temp_folder.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace winerr = platform::winerr;

// Public, so that the cases of a table reach the helpers.
struct FileOperations : ::testing::Test {
    std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the next step.
    void Write(const std::string& name, const std::string& text) {
        std::ofstream(Path(name), std::ios::binary) << text;
    }
    // A missing file reads as empty text, so comparing with non-empty text also proves that the
    // file exists.
    std::string Read(const std::string& name) const {
        std::ifstream in(Path(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    TempFolder dir_;
};

TEST_F(FileOperations, MoveNeverReplacesAndReplacingMoveDoes) {
    Write("a.RQX", "request");
    Write("a.UNP", "earlier");
    EXPECT_EQ(platform::move_file(Path("a.RQX"), Path("a.UNP")), winerr::AlreadyExists);
    // A refused move must leave both files as they were, source included.
    EXPECT_EQ(Read("a.RQX"), "request");
    EXPECT_EQ(Read("a.UNP"), "earlier");

    EXPECT_EQ(platform::move_file_replacing(Path("a.RQX"), Path("a.UNP")), 0u);
    EXPECT_FALSE(fs::exists(Path("a.RQX")));
    EXPECT_EQ(Read("a.UNP"), "request");

    EXPECT_EQ(platform::move_file(Path("a.UNP"), Path("b.UNP")), 0u);
    EXPECT_EQ(Read("b.UNP"), "request");
}

TEST_F(FileOperations, LinksAreMovedAndReplacedAsThemselves) {
    Write("elsewhere", "keep");
    ASSERT_EQ(::symlink(Path("elsewhere").c_str(), Path("a.RPX").c_str()), 0);
    Write("a.tmp", "response");
    // A planted link in the target's place is replaced, never written through.
    EXPECT_EQ(platform::move_file_replacing(Path("a.tmp"), Path("a.RPX")), 0u);
    // is_symlink looks at the name itself, so this shows that the link is gone, while the check on
    // "elsewhere" shows that its target was not written.
    EXPECT_FALSE(fs::is_symlink(Path("a.RPX")));
    EXPECT_EQ(Read("a.RPX"), "response");
    EXPECT_EQ(Read("elsewhere"), "keep");
    // A dangling link in the way still counts as an existing name.
    ASSERT_EQ(::symlink(Path("missing").c_str(), Path("b.UNP").c_str()), 0);
    Write("b.RQX", "x");
    // A check that follows links would find nothing at "b.UNP", as its target does not exist, and
    // would wrongly let the move through.
    EXPECT_EQ(platform::move_file(Path("b.RQX"), Path("b.UNP")), winerr::AlreadyExists);
    // This file would appear if the move had written through the dangling link.
    EXPECT_FALSE(fs::exists(Path("missing")));
}

TEST_F(FileOperations, Failures) {
    Write("file", "x");
    ASSERT_EQ(::mkdir(Path("folder").c_str(), 0755), 0);
    struct Case {
        const char* what;
        platform::WinError result;
        // The lambdas capture nothing, so they convert to plain function pointers; the fixture is
        // passed in to give them its paths.
        platform::WinError (*op)(const FileOperations&);
    };
    // POSIX reports ENOENT both for a missing file and for a missing folder on the way to it. The
    // table pins that the functions tell the two apart, and that a folder as target gives a
    // different number for each kind of move.
    const Case cases[] = {
        {"move of a missing file", winerr::FileNotFound,
         [](const FileOperations& t) { return platform::move_file(t.Path("none"), t.Path("x")); }},
        {"move from a missing folder", winerr::PathNotFound,
         [](const FileOperations& t) {
             return platform::move_file(t.Path("no/none"), t.Path("x"));
         }},
        {"move into a missing folder", winerr::PathNotFound,
         [](const FileOperations& t) {
             return platform::move_file(t.Path("file"), t.Path("no/x"));
         }},
        {"move onto a folder", winerr::AlreadyExists,
         [](const FileOperations& t) {
             return platform::move_file(t.Path("file"), t.Path("folder"));
         }},
        {"replacing move onto a folder", winerr::AccessDenied,
         [](const FileOperations& t) {
             return platform::move_file_replacing(t.Path("file"), t.Path("folder"));
         }},
        {"replacing move of a missing file", winerr::FileNotFound,
         [](const FileOperations& t) {
             return platform::move_file_replacing(t.Path("none"), t.Path("x"));
         }},
        {"delete of a missing file", winerr::FileNotFound,
         [](const FileOperations& t) { return platform::delete_file(t.Path("none")); }},
        {"delete in a missing folder", winerr::PathNotFound,
         [](const FileOperations& t) { return platform::delete_file(t.Path("no/none")); }},
        {"delete of a folder", winerr::AccessDenied,
         [](const FileOperations& t) { return platform::delete_file(t.Path("folder")); }},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.op(*this), c.result) << c.what;
    // None of the failed operations may have touched the source file or the folder.
    EXPECT_EQ(Read("file"), "x");
    EXPECT_TRUE(fs::is_directory(Path("folder")));
}

TEST_F(FileOperations, DeleteTakesTheNameOfAnOpenFileAndALinkItself) {
    Write("a.RQX", "request");
    // Opened before the delete, so the stream keeps the file's data alive after its name is gone.
    std::ifstream open(Path("a.RQX"));
    EXPECT_EQ(platform::delete_file(Path("a.RQX")), 0u);
    EXPECT_FALSE(fs::exists(Path("a.RQX")));
    std::string text;
    std::getline(open, text);
    EXPECT_EQ(text, "request"); // the holder reads on

    Write("target", "t");
    ASSERT_EQ(::symlink(Path("target").c_str(), Path("link").c_str()), 0);
    EXPECT_EQ(platform::delete_file(Path("link")), 0u);
    // Only the link's name is removed; the file it points to keeps its text.
    EXPECT_EQ(Read("target"), "t");
}

TEST_F(FileOperations, RacingMovesToOneNameLeaveOneWinner) {
    // Both movers see no target; only one may take the name.
    for (int round = 0; round < 20; ++round) {
        Write("one", "1");
        Write("two", "2");
        // Each thread writes its own result, and both are read only after the joins, so no lock is
        // needed.
        platform::WinError first = 0, second = 0;
        std::thread a([&] { first = platform::move_file(Path("one"), Path("target")); });
        std::thread b([&] { second = platform::move_file(Path("two"), Path("target")); });
        a.join();
        b.join();
        // Success is 0, so the sum counts winners: 0 and AlreadyExists give 1, while two successes
        // would give 2 and mean that one file was lost.
        EXPECT_EQ((first == 0) + (second == 0), 1) << round;
        EXPECT_EQ(first == 0 ? second : first, winerr::AlreadyExists);
        // The content must come from the mover that reported success.
        EXPECT_EQ(Read("target"), first == 0 ? "1" : "2");
        // The winner's source is already gone and the loser's remains; remove accepts a missing
        // name, so both can be cleared without asking which won.
        fs::remove(Path("target"));
        fs::remove(Path("one"));
        fs::remove(Path("two"));
    }
}

} // namespace
