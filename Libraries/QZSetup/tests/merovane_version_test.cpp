// GetMerovaneVersion through the test host program, on suite databases in a
// temporary folder.
#include "support/helper_process.h"
#include "support/host.h"
#include "support/suite_database.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using qztest::MakeSuite;
using qztest::Stack;

// Each test gets a temporary folder of its own with an empty configuration file and a suite
// database, and runs the export in the host program, which learns of both through its environment.
class QZSetupVersion : public ::testing::Test {
protected:
    void SetUp() override {
        orvtest::WriteWholeFile(ini_, "");
        // The last argument goes into SQL as written, so the single quotes belong to it: 'x'
        // stores a text, while a bare NULL stores a null. The 2 is the schema version.
        MakeSuite(suite_, 2, "'2.33.0 build 7'");
    }

    // Returned by value, so a test can add variables of its own, as the thread test does with
    // CLIENTNAME, without changing what other runs get.
    std::map<std::string, std::optional<std::string>> Environment() const {
        return {{"ORV_CONFIG", ini_}, {"MEROVANE_WINDIR", dir_.path()}};
    }

    // The stack after GetMerovaneVersion of `path`, with result size `size`.
    Stack Version(const std::string& path, const std::string& size = "1024") const {
        // The size travels as the host's -L option, ahead of the calls.
        const auto stacks =
            qztest::RunHost({{"-L", size}, {{"GetMerovaneVersion", path}}, Environment()});
        // Calling front() on an empty vector is undefined, so a host that reports nothing yields a
        // marker that no expectation matches.
        return stacks.empty() ? Stack{"<no call>"} : stacks.front();
    }

    // Must stay the first member: the two paths below are built from it, and members are
    // initialised in the order of their declaration.
    orvtest::TempDir dir_;
    std::string ini_ = dir_.file("orv.ini");
    std::string suite_ = dir_.file("suite.db");
};

// The text ends at the first blank, so "2.33.0 build 7" gives "2.33.0"; a version without a blank
// comes back whole.
TEST_F(QZSetupVersion, ReadsTheFirstWordOfTheVersion) {
    EXPECT_EQ(Version(suite_), Stack{"2.33.0"});
    const std::string plain = dir_.file("plain.db");
    MakeSuite(plain, 2, "'2.34.1'");
    EXPECT_EQ(Version(plain), Stack{"2.34.1"});
}

// The call still leaves one entry on the stack, an empty text, instead of a message.
TEST_F(QZSetupVersion, DatabasesWithoutAVersionGiveTheEmptyText) {
    struct Case {
        const char* what;
        int version;
        const char* value;
    };
    // The two schema cases sit on either side of the accepted 2 and hold a good version text, so
    // only the schema number can empty the result. A null pointer as the value leaves out the
    // table.
    const Case cases[] = {
        {"null value", 2, "NULL"},
        {"no table", 2, nullptr},
        {"schema version 0", 0, "'2.33.0 build 7'"},
        {"schema version 3", 3, "'2.33.0 build 7'"},
    };
    for (const Case& c : cases) {
        // Named after the case, so no case finds the database of an earlier one.
        const std::string path = dir_.file(std::string(c.what) + ".db");
        MakeSuite(path, c.version, c.value);
        EXPECT_EQ(Version(path), Stack{""}) << c.what;
    }
    EXPECT_EQ(Version(dir_.file("missing.db")), Stack{""});
    EXPECT_EQ(Version(""), Stack{""});
}

// In contrast to a missing database or table, these failures put a text starting with ": " on the
// stack.
TEST_F(QZSetupVersion, QueryFailuresGiveTheirMessage) {
    const std::string noRow = dir_.file("norow.db");
    // The final false leaves the table without its version row.
    MakeSuite(noRow, 2, "'2.33.0'", false);
    EXPECT_EQ(Version(noRow), Stack{": Failed to execute the database query"});
    const std::string tooLong = dir_.file("toolong.db");
    // 1025 characters are one more than the field takes; the next test shows that 1024 still pass.
    MakeSuite(tooLong, 2, ("'" + std::string(1025, '7') + "'").c_str());
    EXPECT_EQ(Version(tooLong), Stack{": Failed to retrieve the version from the database"});
}

// The terminator takes the last place, so 1024 stored characters come back as 1023.
TEST_F(QZSetupVersion, AVersionFillingTheWholeFieldStaysTerminated) {
    const std::string full = dir_.file("full.db");
    MakeSuite(full, 2, ("'" + std::string(1024, '7') + "'").c_str());
    // A result size of 2048 has room for all 1024 characters, so the cut to 1023 comes from the
    // field and not from the result.
    EXPECT_EQ(Version(full, "2048"), Stack{std::string(1023, '7')});
    EXPECT_EQ(Version(full, "1024"), Stack{std::string(1023, '7')});
    // Here the result size is the tighter limit: 5 leaves four characters and the terminator.
    EXPECT_EQ(Version(full, "5"), Stack{"7777"});
}

TEST_F(QZSetupVersion, APoppedPathIsCutTo1023Characters) {
    // The first 1023 characters name the database ("./" repeated, then its
    // name); the rest would make it a file that does not exist.
    std::string path = dir_.path() + "/";
    const std::string name = "suite.db";
    // An odd gap is made even by one "/", after which "./" closes it two characters at a time and
    // ends exactly at 1023. With 20 characters so far the gap is 995: one "/", then 497 times
    // "./". Neither piece changes which file the path names.
    while (path.size() + name.size() < 1023)
        path += (1023 - path.size() - name.size()) % 2 == 0 ? "./" : "/";
    path += name;
    // Fails when the temporary folder's own path is too long to leave room for the name.
    ASSERT_EQ(path.size(), 1023u);
    EXPECT_EQ(Version(path), Stack{"2.33.0"});
    EXPECT_EQ(Version(path + std::string(2000 - 1023, 'x')), Stack{"2.33.0"});
    // Here the x's start one character earlier, so the cut path ends in "suite.dx", which does not
    // exist.
    EXPECT_EQ(Version(path.substr(0, 1022) + std::string(2000 - 1022, 'x')), Stack{""});
}

TEST_F(QZSetupVersion, ADatabaseLockedForWritingIsStillRead) {
    orvtest::HelperProcess writer("sqlite_writer");
    // Waiting for "ok" makes sure the transaction is open before the read starts. The helper takes
    // the path up to the first blank, so the folder's path must not contain one.
    ASSERT_EQ(writer.Command("write " + suite_ +
                             " UPDATE merovane_setup SET value='9.9.9' WHERE id='version';"),
              "ok");
    // The committed version, read while the other process holds its transaction.
    EXPECT_EQ(Version(suite_), Stack{"2.33.0"});
    EXPECT_EQ(writer.Command("quit"), "bye");
}

TEST_F(QZSetupVersion, PathsOfAServerThatIsDownGiveTheEmptyText) {
    // The client path covers the temporary folder, so the suite path belongs to server a, and no
    // server is expected to listen on port 1.
    orvtest::WriteWholeFile(ini_, "[client]\nservers=a\n[a]\nserver=127.0.0.1\nport=1\n"
                                  "clientpath=" +
                                      dir_.path() + "\n");
    // The local file is present and readable, yet it is not used in place of the server that is
    // down.
    EXPECT_EQ(Version(suite_), Stack{""});
    // Local execution reads the local copy whatever the path maps to.
    orvtest::WriteWholeFile(ini_, "[client]\nqueryexecution=local\nservers=a\n"
                                  "[a]\nclientpath=" +
                                      dir_.path() + "\n");
    EXPECT_EQ(Version(suite_), Stack{"2.33.0"});
    // A server serving other paths leaves this one local.
    orvtest::WriteWholeFile(ini_, "[client]\nservers=a\n[a]\nclientpath=/elsewhere\n");
    EXPECT_EQ(Version(suite_), Stack{"2.33.0"});
}

TEST_F(QZSetupVersion, RepeatedCallsInOneProcessStartTheLibraryAnew) {
    // One host run makes the five calls in order and reports one stack for each. The missing
    // database stands between good reads to show that its failure does not spoil the next call.
    const auto stacks = qztest::RunHost({{},
                                         {{"GetMerovaneVersion", suite_},
                                          {"GetMerovaneVersion", suite_},
                                          {"ASCII", "A"},
                                          {"GetMerovaneVersion", dir_.file("missing.db")},
                                          {"GetMerovaneVersion", suite_}},
                                         Environment()});
    EXPECT_EQ(stacks, (std::vector<Stack>{{"2.33.0"}, {"2.33.0"}, {"65"}, {""}, {"2.33.0"}}));
}

// Eight host threads call every export at once, over and over: each call
// works on its own stack with its own result size, and the version read from
// the database comes out whole on every thread.
TEST_F(QZSetupVersion, EightHostThreadsCallingAtOnceGetTheirOwnResults) {
    auto environment = Environment();
    environment["CLIENTNAME"] = "TERM-07";
    // Although the calls are repeated on every thread, one stack per call is expected back. ASCII
    // gives 233 for the byte E9, so the character counts as unsigned, and the entry below it stays
    // in place.
    const auto stacks = qztest::RunHost({{"-t", "8", "-r", "25"},
                                         {{"GetMerovaneVersion", suite_},
                                          {"ASCII", "\xE9t\xE9", "below"},
                                          {"FileTimeCmp", "1", "5", "1", "5"},
                                          {"GetRemoteComputer"},
                                          {"Free", "a", "b"},
                                          {"GetMerovaneVersion", dir_.file("missing.db")},
                                          {"FileTimeCmp", "-12ab", "0", "7", "0"}},
                                         environment});
    EXPECT_EQ(stacks, (std::vector<Stack>{{"2.33.0"},
                                          {"233", "below"},
                                          {""},
                                          {"TERM-07"},
                                          {"a", "b"},
                                          {""},
                                          {"0"}}));
}

} // namespace
