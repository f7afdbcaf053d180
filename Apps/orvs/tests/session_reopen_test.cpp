// FilesShared and FilesExclusive: every open record file of the process is
// reopened in the new mode, which decides what a second process may open.
#include "support/record_wire.h"
#include "support/session_harness.h"

#include "server_state.h"

#include "orv/handle/ihandle.h"
#include "orv/page/settings.h"
#include "orv/tests/support/definition_builder.h"
#include "platform/timing.h"
#include "support/child_process.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using namespace orvstest;

const Bytes kOk{0, 0, 0, 0};
const Bytes kRecordA{'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'};
const Bytes kRecordW{'S', 'T', 'U', 'V', 'W', 'X', 'Y', 'Z'};
const Bytes kRecordQ{'Q', 'Q', 'Q', 'Q', 'Q', 'Q', 'Q', 'Q'};

// What a copying program gets when it opens the file: the Windows error number.
std::string Probe(const std::string& path) {
    std::string output;
    EXPECT_EQ(RunProgram({MEROVANE_TEST_HELPER_DIR "/share_probe", "open", path}, &output), 0);
    return output;
}

class SessionReopen : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_.path() + "/stock.dat";
        orv::Cihandle creator;
        ASSERT_EQ(creator.Create(path_, orvtest::Definition(16, 512, 0, {{{1, 8, 0}}})), 0u);
    }
    void TearDown() override {
        orv::SetProcessOpenMode(orv::kDefaultProcessOpenMode);
        platform::set_sleep_function(nullptr);
    }

    std::uint16_t Open(MemorySession& s) {
        EXPECT_TRUE(s.Handshake());
        const auto frames = s.Exchange(OpenRequest(path_));
        EXPECT_EQ(StatusOf(frames.at(0)), 0u);
        return static_cast<std::uint16_t>(frames.at(0)[4] | (frames.at(0)[5] << 8));
    }

    TempFolder dir_;
    std::string path_;
};

TEST_F(SessionReopen, SharedLetsASecondProcessCopyAndExclusiveStopsIt) {
    MemorySession owner;
    const std::uint16_t h = Open(owner);
    ASSERT_EQ(StatusOf(owner.Exchange(InsertRequest(h, kRecordA)).at(0)), 0u);
    EXPECT_EQ(Probe(path_), "32\n");

    // Another session asks; the owner's file is reopened too.
    const std::string log = dir_.path() + "/main.log";
    orvs::MainLog().SetFile(log);
    MemorySession other;
    other.SetId("9f");
    ASSERT_TRUE(other.Handshake());
    EXPECT_EQ(other.Exchange(ByteWriter().u16(13)), std::vector<Bytes>{kOk});
    EXPECT_EQ(orv::ProcessOpenMode(), 4);
    EXPECT_EQ(Probe(path_), "0\n");
    // The owner's handle keeps working on the reopened file.
    EXPECT_EQ(StatusOf(owner.Exchange(ReadRequest(h, 0, 0, 1, 16, kRecordA)).at(0)), 0u);

    EXPECT_EQ(other.Exchange(ByteWriter().u16(14)), std::vector<Bytes>{kOk});
    EXPECT_EQ(orv::ProcessOpenMode(), 3);
    EXPECT_EQ(Probe(path_), "32\n");
    EXPECT_EQ(StatusOf(owner.Exchange(CountRequest(h)).at(0)), 0u);

    const bool logged = WaitUntil(
        [&] {
            std::ifstream in(log);
            std::stringstream text;
            text << in.rdbuf();
            return text.str().find("(ID 9f) Reopening files in exclusive (normal) mode") !=
                   std::string::npos;
        },
        20000);
    orvs::MainLog().SetFile("");
    ASSERT_TRUE(logged);
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("(ID 9f) Reopening files in shared (copy-able) mode"),
              std::string::npos);
}

TEST_F(SessionReopen, FilesOpenedAfterwardsUseTheNewMode) {
    MemorySession s;
    ASSERT_TRUE(s.Handshake());
    EXPECT_EQ(s.Exchange(ByteWriter().u16(13)), std::vector<Bytes>{kOk});
    const auto frames = s.Exchange(OpenRequest(path_));
    ASSERT_EQ(StatusOf(frames.at(0)), 0u);
    EXPECT_EQ(Probe(path_), "0\n");
}

TEST_F(SessionReopen, FailedReopenKeepsTheFileWorkingAndReportsTheFailure) {
    platform::set_sleep_function([](std::uint32_t) {}); // open retries fail at once
    MemorySession s;
    const std::uint16_t h = Open(s);
    ASSERT_EQ(StatusOf(s.Exchange(InsertRequest(h, kRecordW)).at(0)), 0u);
    EXPECT_EQ(s.Exchange(ByteWriter().u16(13)), std::vector<Bytes>{kOk});

    // A copying program holds the file open: an exclusive reopen cannot succeed.
    ChildProcess copier;
    ASSERT_TRUE(copier.Start({MEROVANE_TEST_HELPER_DIR "/share_probe", "hold", path_}));
    ASSERT_TRUE(copier.WaitForOutput("0\n", 20000));

    const auto frames = s.Exchange(ByteWriter().u16(14));
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_EQ(frames[0].size(), 4u); // status alone
    EXPECT_EQ(StatusOf(frames[0]), 85u);
    // The file is open again in its shared mode: this session and new opens work.
    EXPECT_EQ(StatusOf(s.Exchange(ReadRequest(h, 0, 0, 1, 16, kRecordW)).at(0)), 0u);
    EXPECT_EQ(StatusOf(s.Exchange(InsertRequest(h, kRecordQ)).at(0)), 0u);

    copier.Signal(SIGKILL);
    copier.Wait(20000);
}

} // namespace
