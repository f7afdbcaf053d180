/*
 * Checks the pieces of the launcher that need no shell: quoting, error texts, trimming, name
 * completion and target resolution. The quoting tests work on strings alone. The completion and
 * resolution tests share a fixture that builds a small folder tree, maps drive K to it and makes
 * it the current folder, so that relative, drive and absolute names can all lead to the same
 * files.
 */
#include "launch_target.h"
#include "quote_argument.h"

#include "platform/command_line.h"
#include "support/temp_folder.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(QuoteArgument, WindowsQuotingRules) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"back\\slash\\", "back\\slash\\"}, // nothing to quote: unchanged
        {"", "\"\""},
        {"a b", "\"a b\""},
        {"tab\there", "\"tab\there\""},
        {"line\nfeed", "\"line\nfeed\""},
        {"v\vtab", "\"v\vtab\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"x\"", "\"x\\\"\""},
        {"dir with space\\", "\"dir with space\\\\\""}, // trailing backslash doubled
        {"a\\\"b c", "\"a\\\\\\\"b c\""},               // backslash before a quote: 2n+1
        {"a\\b c", "\"a\\b c\""},                       // other backslashes stay
    };
    for (const auto& c : cases) {
        // Starting from a line that already has text shows that quote_argument appends and leaves
        // what is there untouched.
        std::string line = "prefix ";
        quote_argument(c.in, line);
        EXPECT_EQ(line, "prefix " + c.out) << c.in;
    }
}

// Complements the fixed table above: whatever the quoted form looks like, splitting the joined
// line must give back the same list, including the empty argument and the one made of blanks.
TEST(QuoteArgument, SplitsBackToTheSameArguments) {
    const std::vector<std::string> args = {
        "a b", "say \"hi\"", "trail\\",    "two\\\\", "",      "\\\"",
        "\"",  "x\\\\\"y z", "line\nfeed", "tab\t",   "plain", "\\\\server\\share\\",
        "  ",
    };
    std::string line;
    for (const auto& a : args) {
        if (!line.empty())
            line += ' ';
        quote_argument(a, line);
    }
    EXPECT_EQ(platform::split_arguments(line), args) << line;
}

// Covers each code from 0 to 4 and the nearest value on either side, which must both reach the
// default text.
TEST(LaunchErrorText, Table) {
    EXPECT_STREQ(launch_error_text(0), "No error");
    EXPECT_STREQ(launch_error_text(1), "File or path not found");
    EXPECT_STREQ(launch_error_text(2), "File name has no extension");
    EXPECT_STREQ(launch_error_text(3), "Unrecognised file type");
    EXPECT_STREQ(launch_error_text(4), "Failed to open");
    EXPECT_STREQ(launch_error_text(5), "Invalid error number");
    EXPECT_STREQ(launch_error_text(-1), "Invalid error number");
}

// The leading blank and the one between the letters must survive; a text of nothing but white
// space becomes empty.
TEST(TrimRight, WhiteSpace) {
    std::string text = " a b \t\r\n\v\f ";
    trim_right(text);
    EXPECT_EQ(text, " a b");
    text = " \t";
    trim_right(text);
    EXPECT_EQ(text, "");
}

// Folder tree for completion and resolution. "report" exists with two extensions to test which
// match wins, and "Report.TXT" differs in case from the names that look for it.
class CompleteFileName : public ::testing::Test {
protected:
    void SetUp() override {
        // The current folder belongs to the whole process, so it is saved here and put back in
        // TearDown.
        ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
        root = dir.path();
        ::mkdir((root + "/dir.old").c_str(), 0700);
        for (const char* f :
             {"/report.txt", "/report.doc", "/plain", "/dir.old/Report.TXT", "/a.b.c"})
            std::ofstream(root + f) << "x";
        ::setenv("MEROVANE_DRIVE_K", root.c_str(), 1);
        ASSERT_EQ(::chdir(root.c_str()), 0);
    }
    void TearDown() override {
        // Leaves the temporary folder before the dir member is destroyed and the tree with it.
        ASSERT_EQ(::chdir(cwd), 0);
        ::unsetenv("MEROVANE_DRIVE_K");
    }
    char cwd[4096];
    TempFolder dir;
    std::string root;
};

TEST_F(CompleteFileName, Cases) {
    struct Case {
        std::string in, out;
    };
    // Expected names keep the folder part as typed but take the last component from the disk,
    // hence "DIR.OLD\Report.TXT". An empty result stands for no match as well as for a name
    // without a last component. The J cases need MEROVANE_DRIVE_J to be unset in the environment
    // of the test run.
    const Case cases[] = {
        {"report", "report.doc"},    // first match in byte order
        {"report \t", "report.doc"}, // trailing white space dropped
        {"REPORT", "report.doc"},    // names compare ignoring case
        {"report.txt", "report.txt"},
        {"plain", "plain"},                         // "x.*" also finds "x"
        {"rep*.t?t", "report.txt"},                 // wildcards
        {"dir.old\\report", "dir.old\\Report.TXT"}, // '.' before the last separator
        {"dir.old/report", "dir.old/Report.TXT"},
        {"DIR.OLD\\report", "DIR.OLD\\Report.TXT"}, // folder part kept as written
        {"K:\\dir.old\\report", "K:\\dir.old\\Report.TXT"},
        {"k:report.txt", "k:report.txt"}, // drive-relative
        {"K:plain", "K:plain"},
        {root + "/dir.old/report", root + "/dir.old/Report.TXT"},
        {"a", "a.b.c"},
        {"a.b", ""}, // the '.' counts: nothing added
        {"missing", ""},
        {"nowhere\\report", ""},
        {"J:\\report", ""}, // drive that maps nowhere
        {"", ""},
        {"dir.old\\", ""}, // no name to complete
        {"K:", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(complete_file_name(c.in), c.out) << "[" << c.in << "]";
}

TEST_F(CompleteFileName, ResolveTarget) {
    struct Case {
        std::string in, file, class_name;
    };
    // Unlike completion, resolution replaces the folder part too: the drive letter goes, "." and
    // ".." are folded away, and the result carries the case found on disk. Files need not exist,
    // as "book.xls" shows.
    const Case cases[] = {
        {"report.txt", root + "/report.txt", ""},
        {"DIR.OLD\\report.txt", root + "/dir.old/Report.TXT", ""},
        {"k:\\DIR.OLD\\..\\plain", root + "/plain", ""},
        {"K:plain", root + "/plain", ""},
        {"J:\\x.txt", "J:\\x.txt", ""}, // maps nowhere: left as written
        {"http://host/page", "http://host/page", ""},
        {"mailto:someone@example.org", "mailto:someone@example.org", ""},
        {"book.xls::Sheet1", root + "/book.xls::Sheet1", ".xls"},
        {"dir.old\\book::S", root + "/dir.old/book::S", ""}, // a '.' of a folder is no class
        {"::{20D04FE0}", "::{20D04FE0}", ""},
        {"/abs/./x.txt", "/abs/x.txt", ""},
    };
    for (const auto& c : cases) {
        // A new target for each row, since resolve_target leaves class_name alone when it finds no
        // extension before a "::".
        launch_target target;
        EXPECT_EQ(resolve_target(target, c.in), 0);
        EXPECT_EQ(target.file, c.file) << c.in;
        EXPECT_EQ(target.class_name, c.class_name) << c.in;
    }
    // A full path that does not fit 263 characters stays as written.
    const std::string long_name(300, 'n');
    // The name has no colon, so it takes the plain path branch, where the length limit applies;
    // drive paths have a much larger one.
    launch_target target;
    resolve_target(target, long_name);
    EXPECT_EQ(target.file, long_name);
}

} // namespace
