/*
 * Exercises the scan that reads an online id and a credential from the system file of each
 * numbered company folder and keeps them for lookups in both directions. The fixture writes such
 * files below a temporary folder, points a table at it and records requested pauses instead of
 * sleeping. Tests then load the table and compare its walk, its lookups by id and the logged
 * errors. Missing folders, short files and files held by another process are covered, as are
 * reloads while other threads read. The last test reaches the same load through the daemon's hook.
 */
#include "daemon_hooks.h"
#include "dorvex.h"
#include "event_log.h"
#include "online_id_table.h"
#include "system_file.h"

#include "platform/timing.h"

#include "support/child_process.h"
#include "support/daemon_test_env.h"

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The smallest file that holds a whole record; one byte less makes the read fail.
constexpr std::size_t kFullSize = kOnlineIdRecordOffset + kOnlineIdRecordSize;

class OnlineIds : public DaemonTest {
protected:
    void SetUp() override {
        DaemonTest::SetUp();
        // Retries ask for their pauses here, so no test really waits. The function captures the
        // fixture, which is why TearDown takes it out again.
        platform::set_sleep_function([this](std::uint32_t ms) { sleeps_.push_back(ms); });
        root_ = dir_ / "companies";
        folder_ = root_.string() + "/";
        table_.set_folder(folder_);
    }
    void TearDown() override {
        platform::set_sleep_function(nullptr);
        DaemonTest::TearDown();
    }

    // The system file of company folder n: the id field (blanks added up to 8
    // bytes) and the credential at their offset, in a file of the given size.
    std::string WriteSystemFile(int n, std::string id_field,
                                const std::string& credential = "PASSWORD",
                                std::size_t size = kFullSize) {
        const fs::path folder = root_ / ("VOZe" + std::to_string(n));
        fs::create_directories(folder);
        // The filler is neither a digit nor a blank, so an id read from a wrong offset does not
        // pass for a number.
        std::string bytes(size, 'z');
        // Pads or cuts to the field size, so "1001" is followed by four blanks and the credential
        // starts right after the field.
        id_field.resize(kOnlineIdFieldSize, ' ');
        const std::string record = id_field + credential;
        // Bytes past the requested size are dropped: with kFullSize - 1 the last byte of the
        // credential is left out.
        for (std::size_t i = 0; i < record.size() && kOnlineIdRecordOffset + i < size; ++i)
            bytes[kOnlineIdRecordOffset + i] = record[i];
        const std::string path = (folder / kSystemFileName).string();
        // The temporary stream closes at the end of this statement, so the file is complete before
        // a test loads it.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // The companies map as (company, online id) pairs, by walking it.
    std::vector<std::pair<int, int>> Companies() const {
        std::vector<std::pair<int, int>> found;
        table_.for_each_company(
            [&](int company, int id, const std::string&) { found.emplace_back(company, id); });
        return found;
    }

    // The path as the table spells it in its messages, with a backslash before the file name;
    // WriteSystemFile returns the native path to the same file.
    std::string SystemPath(int n) const {
        return folder_ + "VOZe" + std::to_string(n) + "\\" + kSystemFileName;
    }

    fs::path root_; // the folder of the company folders
    std::string folder_;
    COnlineIdTable table_;
    std::vector<std::uint32_t> sleeps_;
};

TEST_F(OnlineIds, CompanyFoldersAndTheirIdFields) {
    struct Case {
        const char* what;
        std::map<int, std::string> id_fields; // company folder -> id field
        std::vector<int> bare_folders;        // company folders without a system file
        std::vector<std::pair<int, int>> companies;
    };
    // Four misses in a row end the scan. With folders 1 and 6, numbers 2 to 5 are the four misses
    // and 6 is not reached; a file in folder 2 without a usable id leaves only 3 to 5, so 6 is
    // read. An id skips leading white space, may have a plus sign and ends at the first other
    // character: " 12 34  " gives 12. Results of 0 or below are not kept.
    const Case cases[] = {
        {"one missing folder does not end the scan",
         {{1, "00012345"}, {3, "   77   "}},
         {},
         {{1, 12345}, {3, 77}}},
        {"four missing folders end it before the fifth", {{5, "00000005"}}, {}, {}},
        {"four misses after a hit end it", {{1, "00000001"}, {6, "00000006"}}, {}, {{1, 1}}},
        {"a folder without the system file is a miss",
         {{1, "00000001"}, {6, "00000006"}},
         {2, 3, 4, 5},
         {{1, 1}}},
        {"a file without an id still breaks the row of misses",
         {{1, "00000012"}, {2, "letters!"}, {6, "00000066"}},
         {},
         {{1, 12}, {6, 66}}},
        {"ids at or below 0 and signs",
         {{1, "-0000005"}, {2, "00000000"}, {3, "+0000009"}, {4, " 12 34  "}, {5, "\t\n 8x999"}},
         {},
         {{3, 9}, {4, 12}, {5, 8}}},
        {"the lower company keeps a shared id",
         {{1, "00000042"}, {2, "00000042"}, {3, "00000043"}},
         {},
         {{1, 42}, {3, 43}}},
        {"the 8 digits end before the credential", {{1, "12345678"}}, {}, {{1, 12345678}}},
    };
    for (const Case& c : cases) {
        // Folders left from the case before would count as hits.
        fs::remove_all(root_);
        for (const auto& [n, field] : c.id_fields)
            WriteSystemFile(n, field);
        for (int n : c.bare_folders)
            fs::create_directories(root_ / ("VOZe" + std::to_string(n)));
        table_.load_online_ids();
        EXPECT_EQ(Companies(), c.companies) << c.what;
        for (const auto& [company, id] : c.companies)
            EXPECT_EQ(table_.company_of(id), company) << c.what;
        // Misses and unusable ids are not logged as errors.
        EXPECT_TRUE(Errors().empty()) << c.what;
    }
}

TEST_F(OnlineIds, AllSixtyThreeFoldersAreTried) {
    // Folder 64 exists and holds a valid id, so its absence shows that the scan stops at 63 and
    // not at a missing folder.
    for (int n = 1; n <= 64; ++n)
        WriteSystemFile(n, std::to_string(1000 + n));
    table_.load_online_ids();
    const auto companies = Companies();
    ASSERT_EQ(companies.size(), 63u);
    EXPECT_EQ(companies.back(), std::make_pair(63, 1063));
    EXPECT_EQ(table_.company_of(1064), std::nullopt);
}

TEST_F(OnlineIds, CredentialsAreKeptByteForByte) {
    // The length is given because the text contains a zero byte, at which the plain constructor
    // would stop.
    const std::string odd("a b\0c  \xff", 8);
    WriteSystemFile(1, "00000011", "   PASS ");
    WriteSystemFile(2, "00000022", odd);
    table_.load_online_ids();
    std::vector<std::string> credentials;
    table_.for_each_company(
        [&](int, int, const std::string& credential) { credentials.push_back(credential); });
    EXPECT_EQ(credentials, (std::vector<std::string>{"   PASS ", odd}));
}

TEST_F(OnlineIds, AShortFileEndsTheScanWithTheReadMessage) {
    WriteSystemFile(1, "00000001");
    WriteSystemFile(2, "00000002", "PASSWORD", kFullSize - 1);
    WriteSystemFile(3, "00000003");
    table_.load_online_ids();
    // Company 1 stays although the scan ended early, and folder 3 is not read.
    EXPECT_EQ(Companies(), (std::vector<std::pair<int, int>>{{1, 1}}));
    EXPECT_EQ(Errors(), std::vector<std::string>{"Online IDs: Could not read system file \"" +
                                                 SystemPath(2) + "\" with error 38"});
}

TEST_F(OnlineIds, AFileHeldWithoutReadSharingIsTriedFiveTimes) {
    WriteSystemFile(1, "00000001");
    const std::string held = WriteSystemFile(2, "00000002");
    WriteSystemFile(3, "00000003");
    ChildProcess holder;
    ASSERT_TRUE(holder.Start({std::string(MEROVANE_TEST_HELPER_DIR) + "/share_holder", held}));
    // The load may start only once the other process really holds the file; otherwise it could
    // read it without a retry.
    ASSERT_TRUE(holder.WaitForOutput("held\n", 10000)) << holder.output();

    table_.load_online_ids();
    // Five attempts have four pauses between them, and none follows the last.
    EXPECT_EQ(sleeps_, (std::vector<std::uint32_t>{1000, 1000, 1000, 1000}));
    EXPECT_EQ(Companies(), (std::vector<std::pair<int, int>>{{1, 1}}));
    EXPECT_EQ(Errors(), std::vector<std::string>{"Online IDs: Could not open system file \"" +
                                                 SystemPath(2) + "\" with error 32"});

    // Once the holder is gone the same folders read in full, without a pause.
    holder.Signal(SIGKILL);
    // The file is free again only when the process has ended, so the reload waits for that.
    holder.Wait(10000);
    // Both lists still hold entries of the first load and would spoil the checks below.
    sleeps_.clear();
    events_.clear();
    table_.load_online_ids();
    EXPECT_TRUE(sleeps_.empty());
    EXPECT_EQ(Companies(), (std::vector<std::pair<int, int>>{{1, 1}, {2, 2}, {3, 3}}));
    EXPECT_TRUE(Errors().empty());
}

TEST_F(OnlineIds, ARecordReaderAttemptCountOfOneDoesNotPause) {
    const std::string held = WriteSystemFile(1, "00000001");
    ChildProcess holder;
    ASSERT_TRUE(holder.Start({std::string(MEROVANE_TEST_HELPER_DIR) + "/share_holder", held}));
    ASSERT_TRUE(holder.WaitForOutput("held\n", 10000)) << holder.output();
    const SystemFileRead read = read_online_id_record(SystemPath(1), 1);
    EXPECT_EQ(read.failed, SystemFileRead::kOpen);
    EXPECT_EQ(read.error, 32u);
    // A held file is not a missing one: the scan ends with a message for the former and merely
    // counts a miss for the latter.
    EXPECT_FALSE(read.missing());
    EXPECT_TRUE(sleeps_.empty());

    // A missing file and a missing folder are told apart, and never retried.
    const SystemFileRead no_file = read_online_id_record(folder_ + "nothing.VQD", 5);
    EXPECT_TRUE(no_file.missing());
    EXPECT_EQ(no_file.error, 2u);
    const SystemFileRead no_folder = read_online_id_record(folder_ + "none\\" + kSystemFileName, 5);
    EXPECT_TRUE(no_folder.missing());
    EXPECT_EQ(no_folder.error, 3u);
    EXPECT_STREQ(no_folder.step_name(), "open");
    EXPECT_TRUE(sleeps_.empty());
}

TEST_F(OnlineIds, AReloadReplacesTheMaps) {
    WriteSystemFile(1, "00000011");
    WriteSystemFile(2, "00000022");
    table_.load_online_ids();
    // Id 11 must go with its folder, and id 22 must go although company 2 remains, now under 33.
    fs::remove_all(root_ / "VOZe1");
    WriteSystemFile(2, "00000033");
    table_.load_online_ids();
    EXPECT_EQ(table_.company_of(11), std::nullopt);
    EXPECT_EQ(table_.company_of(22), std::nullopt);
    EXPECT_EQ(table_.company_of(33), 2);
    EXPECT_EQ(Companies(), (std::vector<std::pair<int, int>>{{2, 33}}));
}

// Lookups and walks during reloads never see the maps half-filled: a load
// holds the table's lock from emptying them to the end of its scan.
TEST_F(OnlineIds, LookupsWhileReloadsRun) {
    for (int n = 1; n <= 8; ++n)
        WriteSystemFile(n, std::to_string(100 + n));
    // Filled before the threads start, so readers cannot meet the table before its first load.
    table_.load_online_ids();

    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::thread reloader([&] {
        for (int i = 0; i < 200; ++i)
            table_.load_online_ids();
        done = true;
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&, t] {
            while (!done) {
                // Threads 0, 1 and 2 look up companies 1, 4 and 7.
                const int n = 1 + (t * 3) % 8;
                if (table_.company_of(100 + n) != n)
                    ++bad;
                int walked = 0;
                table_.for_each_company([&](int company, int id, const std::string& credential) {
                    if (id != 100 + company || credential != "PASSWORD")
                        ++bad;
                    ++walked;
                });
                // Each walk must meet all 8 companies; fewer would mean it saw a load in progress.
                if (walked != 8)
                    ++bad;
            }
        });
    }
    // The reloader sets done as its last step, which lets the readers leave their loops.
    reloader.join();
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(bad, 0);
}

TEST_F(OnlineIds, TheInstalledHookFillsTheServicesTable) {
    WriteSystemFile(2, "00004711");
    // The hooks are global to the program, so a copy is kept to put back at the end.
    const DaemonHooks saved = g_daemon_hooks;
    install_daemon_hooks();
    {
        CDorvex service;
        ASSERT_TRUE(g_daemon_hooks.load_online_ids);
        // The hook is given the folder and must set it on the service's own table before loading.
        g_daemon_hooks.load_online_ids(service, folder_);
        EXPECT_EQ(service.online_ids().folder(), folder_);
        EXPECT_EQ(service.online_ids().company_of(4711), 2);
    }
    g_daemon_hooks = saved;
}

} // namespace
