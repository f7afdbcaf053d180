/*
 * Starts programs through ShellExecute and checks which command ran, with which arguments and in
 * which folder. The fixture points HOME, PATH and the association settings at a temp folder, so
 * the user's own associations and programs play no part. The started program is a helper that
 * writes a record of its start, and since it runs detached, the tests wait for that record before
 * they compare it. Where a test makes several starts, the record is removed before each one.
 * Failing calls are judged by their code and by the absence of a record.
 */
#include "platform/shell_execute.h"

#include "support/start_record.h"
#include "support/temp_folder.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using platform::ShellExecute;
using platform::ShellExecuteInfo;

const std::string kHelper = std::string(MEROVANE_TEST_HELPER_DIR) + "/shell_record_helper";

// Binary mode keeps the text as given. The stream is a temporary, so the file is closed and
// complete when the function returns.
void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The environment belongs to the whole process, so every variable has to be changed through set()
// before a test alters it further; otherwise TearDown could not restore it.
class ShellExecuteTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = dir.path();
        // mkdir makes one level at a time, so each parent stands before its children in the list.
        for (const char* sub : {"/home", "/home/.config", "/home/.config/merovane", "/windir",
                                "/bin", "/docs", "/docs/folder.d", "/work"})
            ::mkdir((root + sub).c_str(), 0700);
        record = root + "/record";
        assoc = root + "/assoc.ini";
        set("QZLAUNCH_ASSOC", assoc);
        set("HOME", root + "/home");
        set("MEROVANE_WINDIR", root + "/windir");
        set("MEROVANE_RECORD_FILE", record);
        set("PATH", root + "/bin");
        write_file(root + "/docs/a.txt", "a");
        write_file(root + "/docs/sheet.xls", "x");
        write_file(root + "/docs/noext", "n");
    }
    void TearDown() override {
        // An empty optional means the variable did not exist before. It is removed again, because
        // an empty value is not the same as no value.
        for (const auto& [name, value] : saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    void set(const std::string& name, const std::string& value) {
        // Only the first call for a name saves the old value. A second save would store the test's
        // own value as the original.
        if (!saved.count(name)) {
            // The value is copied at once, since the pointer from getenv may no longer be valid
            // after setenv.
            const char* old = std::getenv(name.c_str());
            saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    // Waits for the record of a single start and returns its arguments, with the program at index
    // 0. When no record arrives, the check fails and the result is empty, so callers check the
    // size before they index.
    std::vector<std::string> args_of_one_start() {
        auto records = WaitForStartRecords(record, 1);
        EXPECT_EQ(records.size(), 1u);
        if (records.empty())
            return {};
        return records[0].args;
    }

    TempFolder dir;
    std::string root, record, assoc;
    std::map<std::string, std::optional<std::string>> saved;
};

TEST_F(ShellExecuteTest, AssociationsBySection) {
    // The section is written .TXT while the file is a.txt, so sections match in any case. %1
    // stands for the file, also inside a word as in --file=%1, %* for the caller's parameters, and
    // %% for one percent sign.
    write_file(assoc, "[.TXT]\n"
                      "open=" +
                          kHelper +
                          " txt-open %1 --params %*\n"
                          "print=" +
                          kHelper +
                          " \"txt print\" --file=%1 100%%\n"
                          "[.xls]\n"
                          "open=" +
                          kHelper +
                          " xls %1\n"
                          "[http]\n"
                          "open=" +
                          kHelper +
                          " url %1\n"
                          "[folder]\n"
                          "open=" +
                          kHelper + " folder\n");
    struct Case {
        std::string verb, file, parameters, class_name;
        std::vector<std::string> args; // after argv[0]
    };
    const std::string a = root + "/docs/a.txt";
    // Without parameters, %* adds no argument at all, not an empty one. With them, the text one
    // "two three" becomes two arguments. The print command has no %*, so its parameters are
    // dropped. folder.d counts as a folder although its name looks like it has an extension.
    const std::vector<Case> cases = {
        {"", a, "", "", {"txt-open", a, "--params"}},
        {"open", a, "one \"two three\"", "", {"txt-open", a, "--params", "one", "two three"}},
        {"print", a, "ignored", "", {"txt print", "--file=" + a, "100%"}},
        // The class wins over the extension, and a "::" part rides along.
        {"", root + "/docs/a.txt::Sheet1", "", ".xls", {"xls", root + "/docs/a.txt::Sheet1"}},
        // URLs by scheme, unchecked; folders; a command without %1 gets the file last.
        {"", "http://127.0.0.1/page?a b", "", "", {"url", "http://127.0.0.1/page?a b"}},
        {"", root + "/docs/folder.d", "", "", {"folder", root + "/docs/folder.d"}},
    };
    // The old record is deleted first, so that exactly one start is found for each case.
    for (const auto& c : cases) {
        ::unlink(record.c_str());
        ShellExecuteInfo info;
        // The class name is used only when its mask bit is set, so the bit is added just for the
        // case that has one.
        info.mask = platform::MaskFlagNoUi | (c.class_name.empty() ? 0 : platform::MaskClassName);
        info.verb = c.verb;
        info.file = c.file;
        info.parameters = c.parameters;
        info.class_name = c.class_name;
        ASSERT_EQ(ShellExecute(info), 0u) << c.file;
        const auto args = args_of_one_start();
        ASSERT_FALSE(args.empty());
        EXPECT_EQ(args[0], kHelper);
        EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end()), c.args) << c.file;
    }
}

TEST_F(ShellExecuteTest, ProgramsStartDirectlyDetachedInTheirFolder) {
    ShellExecuteInfo info;
    info.mask = platform::MaskFlagNoUi;
    info.file = kHelper;
    // Without the C++ escapes this reads "a b" "say \"hi\"" "trail\\" "" x\y. A backslash before a
    // quote makes the quote literal, two before a closing quote give one backslash, an empty pair
    // of quotes is an argument of its own, and the backslash in x\y stays as it is.
    info.parameters = "\"a b\" \"say \\\"hi\\\"\" \"trail\\\\\" \"\" x\\y";
    info.directory = root + "/work";
    ASSERT_EQ(ShellExecute(info), 0u);
    auto records = WaitForStartRecords(record, 1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].cwd, root + "/work");
    // A session of its own detaches the program from the terminal and signals of the caller.
    EXPECT_TRUE(records[0].own_session);
    EXPECT_EQ(records[0].args,
              (std::vector<std::string>{kHelper, "a b", "say \"hi\"", "trail\\", "", "x\\y"}));

    // Nobody but the stand-in waits for the child, yet it does not stay a zombie.
    const std::string proc = "/proc/" + std::to_string(records[0].pid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    struct stat st;
    // A zombie keeps its entry in /proc, so the entry disappears only once the child has been
    // reaped.
    while (::stat(proc.c_str(), &st) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_NE(::stat(proc.c_str(), &st), 0) << "child not reaped";
}

TEST_F(ShellExecuteTest, RelativeFilesReachTheProgramAsFullPaths) {
    write_file(assoc, "[.txt]\nopen=" + kHelper + " %1\n");
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // The working directory is shared by the whole process. Both results are therefore stored and
    // checked only after the old directory is back, because a failed ASSERT before that would
    // leave later tests in the wrong one.
    ASSERT_EQ(::chdir((root + "/docs").c_str()), 0);
    ShellExecuteInfo info;
    info.mask = platform::MaskFlagNoUi;
    // The relative name is resolved against the current directory, docs, and not against
    // info.directory, which is only where the program will run.
    info.file = "a.txt";
    info.directory = root + "/work";
    const platform::WinError code = ShellExecute(info);
    info.file = "";
    const platform::WinError empty = ShellExecute(info);
    ASSERT_EQ(::chdir(cwd), 0);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(empty, platform::shellerr::FileNotFound);
    // The call with the empty name must not have started anything, so there is one record for two
    // calls.
    auto records = WaitForStartRecords(record, 1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].args, (std::vector<std::string>{kHelper, root + "/docs/a.txt"}));
    EXPECT_EQ(records[0].cwd, root + "/work");
}

TEST_F(ShellExecuteTest, FilesAreSearchedInOrder) {
    const std::string user = root + "/home/.config/merovane/associations.ini";
    const std::string system = root + "/windir/associations.ini";
    write_file(assoc, "[.txt]\nopen=" + kHelper + " named %1\n");
    write_file(user, "[.txt]\nopen=" + kHelper + " user %1\nprint=" + kHelper + " user-print %1\n");
    write_file(system, "[.txt]\nopen=" + kHelper + " system %1\nprint=" + kHelper +
                           " system-print %1\n[.xls]\nopen=" + kHelper + " system-xls %1\n");
    // The file named by the variable comes first, then the user's, then the system's.
    EXPECT_EQ(platform::association_files(), (std::vector<std::string>{assoc, user, system}));

    struct Case {
        std::string verb, file, first;
    };
    // The search goes by verb and not just by section. All three files have [.txt] with open, and
    // the first wins; print is missing from the first, so the user's file supplies it; .xls is
    // only in the system file.
    const Case cases[] = {
        {"open", root + "/docs/a.txt", "named"},
        {"print", root + "/docs/a.txt", "user-print"},
        {"open", root + "/docs/sheet.xls", "system-xls"},
    };
    for (const auto& c : cases) {
        ::unlink(record.c_str());
        ShellExecuteInfo info;
        info.mask = platform::MaskFlagNoUi;
        info.verb = c.verb;
        info.file = c.file;
        ASSERT_EQ(ShellExecute(info), 0u) << c.first;
        const auto args = args_of_one_start();
        ASSERT_GE(args.size(), 2u);
        EXPECT_EQ(args[1], c.first);
    }
    ::unsetenv("QZLAUNCH_ASSOC");
    // Without the variable, the first place is dropped and the other two keep their order.
    EXPECT_EQ(platform::association_files(), (std::vector<std::string>{user, system}));
}

TEST_F(ShellExecuteTest, FallsBackToXdgOpenAndLpInPath) {
    ShellExecuteInfo info;
    info.mask = platform::MaskFlagNoUi;
    info.file = root + "/docs/noext";
    // PATH holds only the empty bin folder of the test, so neither fallback program can be found
    // yet.
    EXPECT_EQ(ShellExecute(info), platform::shellerr::NoAssoc);
    for (const char* name : {"xdg-open", "lp"}) {
        // The helper is linked under the fallback's name. It records the path it was started with,
        // so the first argument shows which of the two names was chosen.
        ASSERT_EQ(::symlink(kHelper.c_str(), (root + "/bin/" + name).c_str()), 0);
        ::unlink(record.c_str());
        info.verb = std::string(name) == "lp" ? "print" : "";
        ASSERT_EQ(ShellExecute(info), 0u) << name;
        EXPECT_EQ(args_of_one_start(),
                  (std::vector<std::string>{root + "/bin/" + name, info.file}));
    }
    info.verb = "edit"; // no fallback for other verbs
    EXPECT_EQ(ShellExecute(info), platform::shellerr::NoAssoc);
}

TEST_F(ShellExecuteTest, Failures) {
    // Marked executable below, but it is plain text without an interpreter line, so the system
    // cannot run it. This leads to BadFormat, while a program that is missing gives
    // AssocIncomplete.
    write_file(root + "/bin/notaprogram", "just text\n");
    ::chmod((root + "/bin/notaprogram").c_str(), 0755);
    // Three incomplete associations: a full path without a program, an empty command, and a bare
    // name that is not in PATH.
    write_file(assoc, "[.txt]\nopen=" + root +
                          "/bin/missing %1\n"
                          "print=\n"
                          "[.xls]\nopen=" +
                          root +
                          "/bin/notaprogram %1\n"
                          "[.dat]\nopen=nosuchprogram %1\n");
    write_file(root + "/docs/b.dat", "d");
    struct Case {
        std::string verb, file, directory;
        platform::WinError code;
    };
    // A missing file and a missing folder have different codes, and a "::" part does not hide that
    // the file is missing. Printing sheet.xls finds no print entry and gives NoAssoc, whereas the
    // entry for a.txt exists but is empty and gives AssocIncomplete.
    const Case cases[] = {
        {"", root + "/docs/missing.txt", "", platform::shellerr::FileNotFound},
        {"", root + "/nowhere/missing.txt", "", platform::shellerr::PathNotFound},
        {"", root + "/docs/missing.txt::Sheet1", "", platform::shellerr::FileNotFound},
        {"", kHelper, root + "/nowhere", platform::shellerr::PathNotFound},
        {"", root + "/docs/noext", "", platform::shellerr::NoAssoc},
        {"print", root + "/docs/sheet.xls", "", platform::shellerr::NoAssoc},
        {"", root + "/docs/a.txt", "", platform::shellerr::AssocIncomplete},
        {"print", root + "/docs/a.txt", "", platform::shellerr::AssocIncomplete},
        {"", root + "/docs/b.dat", "", platform::shellerr::AssocIncomplete},
        {"", root + "/docs/sheet.xls", "", platform::shellerr::BadFormat},
        {"", "nosuch:thing", "", platform::shellerr::NoAssoc},
    };
    for (const auto& c : cases) {
        ShellExecuteInfo info;
        info.mask = platform::MaskFlagNoUi;
        info.verb = c.verb;
        info.file = c.file;
        info.directory = c.directory;
        EXPECT_EQ(ShellExecute(info), c.code) << c.file << " " << c.verb;
    }
    struct stat st;
    // The helper itself is the file in one case, so a start despite the wrong folder would have
    // left a record here.
    EXPECT_NE(::stat(record.c_str(), &st), 0) << "nothing may have started";
}

TEST_F(ShellExecuteTest, AFailureShowsAMessageUnlessNoUi) {
    ShellExecuteInfo info;
    info.file = root + "/docs/missing.txt";
    // The capture spans both calls. The exact comparison below allows one message, so the call
    // with MaskFlagNoUi must have printed nothing.
    testing::internal::CaptureStderr();
    EXPECT_EQ(ShellExecute(info), platform::shellerr::FileNotFound);
    info.mask = platform::MaskFlagNoUi;
    EXPECT_EQ(ShellExecute(info), platform::shellerr::FileNotFound);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              info.file + ": The system cannot find the file specified.\n");
}

} // namespace
