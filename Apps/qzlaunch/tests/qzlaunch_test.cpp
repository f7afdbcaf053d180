// Runs the built qzlaunch program against a temporary associations file whose
// commands start the platform tests' shell_record_helper, which records how it
// was started.
#include "support/run_program.h"
#include "support/start_record.h"
#include "support/temp_folder.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Both paths come from macros that the build has to define.
const std::string kLauncher = QZLAUNCH_PROGRAM;
const std::string kHandler = std::string(MEROVANE_SHARED_HELPER_DIR) + "/shell_record_helper";

// The message box text as it arrives on standard error: the caption and a colon in front, and one
// more newline after the text. The usage text ends with a newline of its own, which is why a blank
// line closes the expected output.
const std::string kUsage = "QZLaunch: QZLAUNCH version 1.07\n"
                           "Launch files with the appropriate application\n"
                           "\n"
                           "Usage:\n"
                           "  qzlaunch [<switches>] {<file name> | <URL>}\n"
                           "\n"
                           "Switches:\n"
                           "  -h  Display this message\n"
                           "  -p  Use the print association\n"
                           "  -e  Execute application with command-line arguments\n"
                           "  -w  Set working directory (for use with -e)\n"
                           "  -x  Use file association for extension provided\n"
                           "\n";

void write_file(const std::string& path, const std::string& text) {
    // The temporary stream is destroyed at the end of the statement, so the file is written and
    // closed before the launcher can read it.
    std::ofstream(path, std::ios::binary) << text;
}

// The first newline comes from the launcher's format string, the second from the message box
// output.
std::string failure(const std::string& argument, const std::string& error) {
    return "QZLaunch: Not able to open " + argument + " with error " + error + "\n\n";
}

// Gives each test its own folder tree, associations file and environment, so that the outcome does
// not depend on the desktop settings or drive mappings of the machine.
class Qzlaunch : public ::testing::Test {
protected:
    void SetUp() override {
        root = dir.path();
        work = root + "/work";
        // mkdir makes one level at a time, so a parent has to stand before its subfolders in this
        // list.
        for (const char* sub : {"/work", "/work/dir.old", "/home", "/windir", "/bin", "/Data",
                                "/Data/Dir.Old", "/run here"})
            ::mkdir((root + sub).c_str(), 0700);
        for (const char* f : {"/work/report.txt", "/work/book.xls", "/work/notes.dat",
                              "/work/paper.doc", "/work/dir.old/report.txt", "/work/thing.broken",
                              "/work/thing.bad", "/Data/Dir.Old/Report.txt"})
            write_file(root + f, "x");
        // Plain text with the execute bit set: the file is found and looks like a program, but
        // cannot be run. This is how the tests reach "Failed to open" instead of a missing
        // association.
        write_file(root + "/notaprogram", "just text\n");
        ::chmod((root + "/notaprogram").c_str(), 0755);
        record = root + "/record";
        // Each working command passes a label such as "txt-open" as its first argument, so the
        // record shows which section and verb were chosen. Only .txt has a print command, .broken
        // names a program that does not exist, and .bad names the text file made above. The tests
        // for missing associations rely on these gaps.
        write_file(root + "/assoc.ini", "[.txt]\n"
                                        "open=" +
                                            kHandler +
                                            " txt-open %1\n"
                                            "print=" +
                                            kHandler +
                                            " txt-print %1\n"
                                            "[.xls]\n"
                                            "open=" +
                                            kHandler +
                                            " xls-open %1\n"
                                            "[.doc]\n"
                                            "open=" +
                                            kHandler +
                                            " doc-open %1 %*\n"
                                            "[http]\n"
                                            "open=" +
                                            kHandler +
                                            " http-open %1\n"
                                            "[folder]\n"
                                            "open=" +
                                            kHandler +
                                            " folder-open %1\n"
                                            "[.broken]\n"
                                            "open=" +
                                            root +
                                            "/bin/gone %1\n"
                                            "[.bad]\n"
                                            "open=" +
                                            root + "/notaprogram %1\n");
        // PATH leads to a folder that starts out empty, so no helper program of the system can
        // step in for a missing association. Drive X maps to /Data, while the entry without a
        // value keeps drive Q unmapped even if the caller's environment defines it.
        env = {
            {"QZLAUNCH_ASSOC", root + "/assoc.ini"}, {"HOME", root + "/home"},
            {"MEROVANE_WINDIR", root + "/windir"},   {"PATH", root + "/bin"}, // no xdg-open, no lp
            {"MEROVANE_RECORD_FILE", record},        {"MEROVANE_DRIVE_X", root + "/Data"},
            {"MEROVANE_DRIVE_Q", std::nullopt},
        };
    }

    // Runs the launcher and returns its exit code and output. The folder defaults to work, which
    // is what relative names in the tests are resolved against.
    ProgramResult run(const std::vector<std::string>& args, const std::string& folder = {}) {
        std::vector<std::string> argv{kLauncher};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProgram(argv, folder.empty() ? work : folder, env);
    }

    // The starts recorded so far, each as its arguments after argv[0].
    std::vector<std::vector<std::string>> starts(std::size_t expected) {
        // The launcher may exit before the programs it started have written their records, so this
        // waits for the expected number. Dropping the first argument leaves the label and what
        // followed it.
        std::vector<std::vector<std::string>> out;
        for (const auto& r : WaitForStartRecords(record, expected))
            out.emplace_back(r.args.begin() + 1, r.args.end());
        std::sort(out.begin(), out.end()); // started detached: any order
        return out;
    }

    // The record file appears with the first start, so its absence means that no helper ran. This
    // holds only while the test has had no successful start before.
    bool nothing_started() {
        struct stat st;
        return ::stat(record.c_str(), &st) != 0;
    }

    TempFolder dir;
    std::string root, work, record;
    // Changes to the environment of the launcher; an entry without a value removes the variable.
    std::map<std::string, std::optional<std::string>> env;
};

// Brackets around each argument keep empty ones and trailing blanks visible in failure messages.
std::string describe(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args)
        out += "[" + a + "]";
    return out;
}

TEST_F(Qzlaunch, UsageWhenNothingToOpen) {
    // In each row nothing is left to open once the parser is done, or help is asked for. "-x .txt"
    // uses up its value, "A_B=1" goes into the environment, and the unknown "-z" is dropped. With
    // -h the usage wins even though a file is named.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"-p"},
        {"-h", "report.txt"},
        {"/H", "report.txt"},
        {"-w"},
        {"-x", ".txt"},
        {"-e"},
        {"A_B=1"},
        {"-z"},
    };
    for (const auto& args : cases) {
        const ProgramResult r = run(args);
        EXPECT_EQ(r.exit_code, 1) << describe(args);
        EXPECT_EQ(r.err, kUsage) << describe(args);
        // Messages go to standard error, so standard output has to stay empty.
        EXPECT_EQ(r.out, "");
    }
    EXPECT_TRUE(nothing_started());
}

TEST_F(Qzlaunch, OpensFilesUrlsAndClasses) {
    using Starts = std::vector<std::vector<std::string>>;
    // The starts are listed as the label of the chosen command followed by its arguments, in the
    // form that starts() returns.
    struct Case {
        std::vector<std::string> args;
        Starts starts;
    };
    const std::string report = work + "/report.txt";
    // The expected paths are full Linux paths with the case found on disk, whatever form the
    // argument had. For "X:\dir.old\report" the completion finds "Report.txt", then the drive
    // table turns the folder into Data/Dir.Old.
    const std::vector<Case> cases = {
        // File-name completion and case.
        {{"report"}, {{"txt-open", report}}},
        {{"report \t"}, {{"txt-open", report}}},
        {{"REPORT.TXT"}, {{"txt-open", report}}},
        {{"dir.old\\report"}, {{"txt-open", work + "/dir.old/report.txt"}}},
        // Drive letters through the drive table, completion included.
        {{"X:\\dir.old\\report"}, {{"txt-open", root + "/Data/Dir.Old/Report.txt"}}},
        {{"x:\\DIR.OLD\\REPORT.TXT"}, {{"txt-open", root + "/Data/Dir.Old/Report.txt"}}},
        // A drive mapped on the command line itself.
        {{"MEROVANE_DRIVE_Q=" + work, "Q:report"}, {{"txt-open", report}}},
        // URLs unchanged; "::" parts with the class before them.
        {{"http://127.0.0.1/page?x=1"}, {{"http-open", "http://127.0.0.1/page?x=1"}}},
        {{"book.xls::Sheet1"}, {{"xls-open", work + "/book.xls::Sheet1"}}},
        // -p and -x.
        {{"-p", "report.txt"}, {{"txt-print", report}}},
        {{"/p", "report.txt"}, {{"txt-print", report}}},
        {{"/z", "report.txt"}, {{"txt-open", report}}}, // unknown switches drop silently
        {{"-x", ".txt", "notes.dat"}, {{"txt-open", work + "/notes.dat"}}},
        {{"-x.txt", "-p", "notes.dat"}, {{"txt-print", work + "/notes.dat"}}},
        {{"-w", root, "report.txt"}, {{"txt-open", report}}}, // -w has no effect here
        // Absolute Linux paths are never switches.
        {{report}, {{"txt-open", report}}},
        {{"/tmp"}, {{"folder-open", "/tmp"}}},
        // Several files, each opened.
        {{"report.txt", "book.xls", "dir.old"},
         {{"folder-open", work + "/dir.old"},
          {"txt-open", report},
          {"xls-open", work + "/book.xls"}}},
    };
    for (const auto& c : cases) {
        ::unlink(record.c_str());
        // The record of the previous row has just been removed, so the starts counted below belong
        // to this run alone.
        const ProgramResult r = run(c.args);
        EXPECT_EQ(r.exit_code, 0) << describe(c.args) << r.err;
        EXPECT_EQ(r.err, "") << describe(c.args);
        Starts expected = c.starts;
        // starts() returns its list sorted, so the expected one has to be put in the same order
        // before they are compared.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(starts(expected.size()), expected) << describe(c.args);
    }
}

TEST_F(Qzlaunch, ExecuteWithArgumentsAndFolder) {
    // Arguments chosen to go through quoting and splitting unharmed: blanks, quotes, backslashes
    // at the end and before a quote, control characters and an empty one. "100%" must not be
    // expanded, and "A=1" must stay an argument because it does not stand in front of the
    // switches.
    const std::vector<std::string> args = {
        "a b",  "say \"hi\"", "trail\\",   "dir with space\\", "two\\\\", "",
        "\\\"", "x\\y",       "tab\there", "line\nfeed",       "100%",    "A=1",
    };
    std::vector<std::string> command = {"-e", kHandler};
    command.insert(command.end(), args.begin(), args.end());
    // The -w pair comes last, behind the program's own arguments, and must be taken out of them
    // wherever it stands.
    command.push_back("-w");
    command.push_back(root + "/run here");
    ProgramResult r = run(command);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto records = WaitForStartRecords(record, 1);
    ASSERT_EQ(records.size(), 1u);
    // The full argument list is compared here, so the program's own path comes first.
    std::vector<std::string> expected{kHandler};
    expected.insert(expected.end(), args.begin(), args.end());
    EXPECT_EQ(records[0].args, expected);
    EXPECT_EQ(records[0].cwd, root + "/run here");
    // The program must run in a session of its own, detached from that of the launcher.
    EXPECT_TRUE(records[0].own_session);

    // Without -w the program runs in our folder; -w through the drive table.
    struct Case {
        std::vector<std::string> args;
        std::string cwd;
    };
    // The second row has the value attached to the switch and also checks that "DIR.OLD" is
    // matched to the folder Dir.Old on disk.
    const Case cases[] = {
        {{"-e", kHandler}, work},
        {{"-e", kHandler, "-wX:\\DIR.OLD"}, root + "/Data/Dir.Old"},
    };
    for (const auto& c : cases) {
        ::unlink(record.c_str());
        r = run(c.args);
        EXPECT_EQ(r.exit_code, 0) << describe(c.args) << r.err;
        records = WaitForStartRecords(record, 1);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].args, std::vector<std::string>{kHandler});
        EXPECT_EQ(records[0].cwd, c.cwd);
    }

    // A document: its association gets the arguments where it asks for them.
    ::unlink(record.c_str());
    // In this mode -p and -x have no effect, yet they are still removed with their values: the
    // document is opened by doc-open, and only "p1" and "p 2" reach its %* placeholder.
    r = run({"-e", "paper.doc", "p1", "p 2", "-p", "-x", ".txt"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(starts(1), (std::vector<std::vector<std::string>>{
                             {"doc-open", work + "/paper.doc", "p1", "p 2"}}));
}

TEST_F(Qzlaunch, FailuresInFileMode) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // 604 characters, enough to overflow the message buffer on its own.
    const std::string long_name = std::string(600, 'n') + ".txt";
    // Written out instead of using failure(), because the cut has to be made before the caption
    // and the final newline are added.
    const std::string long_message =
        "Not able to open " + long_name + " with error File or path not found\n";
    // The rows cover the three failure texts that opening can give. A name with an unknown scheme
    // such as "nosuch:thing" is passed on as a URL and so ends as an unrecognised type, not as a
    // missing file. In the last row 17 characters of wording leave room for 494 of the name; the
    // error text and the launcher's own newline are lost, so only one newline remains.
    const Case cases[] = {
        {{"missing.txt"}, failure("missing.txt", "File or path not found")},
        {{""}, failure("", "File or path not found")},
        {{"nowhere\\missing.txt"}, failure("nowhere\\missing.txt", "File or path not found")},
        {{"Q:\\report.txt"}, failure("Q:\\report.txt", "File or path not found")}, // maps nowhere
        {{"X:\\missing"}, failure("X:\\missing", "File or path not found")},
        {{"missing.xls::Sheet1"}, failure("missing.xls::Sheet1", "File or path not found")},
        {{"notes.dat"}, failure("notes.dat", "Unrecognised file type")},
        {{"-p", "book.xls"}, failure("book.xls", "Unrecognised file type")}, // no print, no lp
        {{"-x", ".nothing", "report.txt"}, failure("report.txt", "Unrecognised file type")},
        {{"thing.broken"}, failure("thing.broken", "Unrecognised file type")}, // program gone
        {{"nosuch:thing"}, failure("nosuch:thing", "Unrecognised file type")}, // no xdg-open
        {{"thing.bad"}, failure("thing.bad", "Failed to open")},
        // The message is cut to 511 characters.
        {{long_name}, "QZLaunch: " + long_message.substr(0, 511) + "\n"},
    };
    for (const auto& c : cases) {
        const ProgramResult r = run(c.args);
        EXPECT_EQ(r.exit_code, 2) << describe(c.args);
        EXPECT_EQ(r.err, c.err) << describe(c.args);
    }
    // One check is enough for all the rows, since they share a record file that none of them may
    // create.
    EXPECT_TRUE(nothing_started());

    // The first failure ends the run: later files are not opened.
    const ProgramResult r = run({"report.txt", "missing.txt", "book.xls"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, failure("missing.txt", "File or path not found"));
    // A start of book.xls would add a second record and make the lists differ.
    EXPECT_EQ(starts(1),
              (std::vector<std::vector<std::string>>{{"txt-open", work + "/report.txt"}}));
}

TEST_F(Qzlaunch, FailuresInExecuteMode) {
    // No launcher message; the shell's own message names the file.
    ASSERT_EQ(::symlink(kHandler.c_str(), (root + "/bin/qzhandler").c_str()), 0);
    // The expected text has no "QZLaunch: " caption, because it comes from the shell and begins
    // with the resolved path instead of the argument as typed.
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // resolve_target makes "qzhandler" a full path in the work folder, so the link just created in
    // bin is not consulted. A missing file and a missing folder give different texts, and a bad
    // working folder is reported under the name of the program, not of the folder.
    const Case cases[] = {
        // A program found only on the search path is looked for in our folder.
        {{"-e", "qzhandler"}, work + "/qzhandler: The system cannot find the file specified.\n"},
        {{"-e", "nowhere\\prog", "a"},
         work + "/nowhere/prog: The system cannot find the path specified.\n"},
        {{"-e", kHandler, "-w", root + "/missing folder"},
         kHandler + ": The system cannot find the path specified.\n"},
        {{"-e", "notes.dat"},
         work + "/notes.dat: There is no application associated with the given file name "
                "extension.\n"},
    };
    for (const auto& c : cases) {
        const ProgramResult r = run(c.args);
        // The exit code is the same as in file mode, although the launcher itself prints nothing.
        EXPECT_EQ(r.exit_code, 2) << describe(c.args);
        EXPECT_EQ(r.err, c.err) << describe(c.args);
    }
    EXPECT_TRUE(nothing_started());
}

} // namespace
