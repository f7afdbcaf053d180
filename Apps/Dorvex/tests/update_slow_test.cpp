// Self-replacement end to end: the built program installed and started as the
// Dorvex service in a temporary system root, a fake update service (the
// capture server over HTTPS, trusted through SSL_CERT_FILE) serving a newer
// build (the built program with bytes added at its end), and Dorvex -b
// update-check posting the request to the running service's port. The
// service downloads the new build and starts it with -_; that process stops
// the service, rotates the backups, installs itself and starts the service
// again. Waits poll the service manager and end as soon as the state shows.
#include "platform/service_manager.h"

#include "support/capture_server.h"
#include "support/dorvex_copy.h"
#include "support/file_digest.h"
#include "support/temp_folder.h"
#include "support/test_certificates.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

class DorvexUpdate : public DorvexCopy {
protected:
    void SetUp() override {
        DorvexCopy::SetUp();
        ca_ = MakeTestCa(files_.path(), "update-ca");
        leaf_ = MakeTestLeaf(files_.path(), "update", ca_, "DNS:localhost,IP:127.0.0.1");
        ASSERT_FALSE(leaf_.cert.empty());
        fs::create_directory(files_.path() + "/empty");
        server_ = std::make_unique<CaptureServer>(leaf_.cert, leaf_.key);
        ASSERT_NE(server_->port(), 0);

        old_hash_ = FileSha1(program_);
        new_program_ = files_.path() + "/Dorvex";
        fs::copy_file(program_, new_program_);
        std::ofstream(new_program_, std::ios::binary | std::ios::app) << "\n-- a newer build --\n";
        new_hash_ = FileSha1(new_program_);

        // Company 3 with online id 12345.
        requests_ = dir_ / "VOZe3" / "Browser";
        fs::create_directories(requests_);
        std::ofstream(dir_ / "VOZe3" / "QZLD001.VQD", std::ios::binary)
            << std::string(9660, 'S') << "00012345Cr3dent1";
        // The first [UpdateCheck] section counts: this one.
        WriteIni("[UpdateCheck]\r\nCheckPeriod=0\r\nUpdateUrl=" +
                 server_->Url("/update?file=" + CaptureQueryValue(new_program_) +
                              "&header=ETag:" + new_hash_ + "&header=X-QZMail-Active:N") +
                 "\r\n" + kHighPortsIni + "[Merovane]\r\nBrowserPath=" + requests_.string() +
                 "\r\nMerovanePath=\"T:\\none\" VOZE=3 M0\r\n");
        for (int n = 1; n <= 5; ++n)
            std::ofstream(Backup(n), std::ios::binary) << "backup " << n;
    }
    void TearDown() override {
        Run({"-e"});
        DorvexCopy::TearDown();
    }

    fs::path Backup(int n) const { return dir_ / ("Dorvex.backup" + std::to_string(n)); }

    // Installs and starts the service; its process id.
    pid_t StartService() {
        std::string out;
        EXPECT_EQ(Run({"-i"}, &out), 0) << out;
        EXPECT_EQ(Run({"-s"}, &out, TrustTheTestCa()), 0) << out;
        return RunningPid();
    }
    std::vector<std::string> TrustTheTestCa() const {
        return {"SSL_CERT_FILE=" + ca_.cert, "SSL_CERT_DIR=" + files_.path() + "/empty"};
    }
    // The process id of the running service, 0 when it does not run.
    pid_t RunningPid() {
        platform::ServiceManager manager(root_.path());
        platform::ServiceStatus status;
        pid_t pid = 0;
        if (manager.Query("Dorvex", status, &pid) != 0 ||
            status.current_state != platform::SERVICE_RUNNING)
            return 0;
        return pid;
    }
    // Asks the running service for a check as the runtime does: Dorvex -b
    // update-check posts the request to the daemon's port.
    void RequestUpdateCheck() {
        std::string out;
        EXPECT_EQ(Run({"-b", "update-check", "-c", "3"}, &out), 0) << out;
        EXPECT_EQ(out.find("Could not"), std::string::npos) << out;
    }
    // Waits until the service runs again in another process.
    bool WaitForRestart(pid_t before) {
        return WaitUntil(
            [&] {
                const pid_t now = RunningPid();
                return now != 0 && now != before;
            },
            60000);
    }
    std::vector<std::string> EventTexts() {
        std::vector<std::string> texts;
        for (const auto& record : Events())
            texts.push_back(record.text);
        return texts;
    }
    bool HasEvent(const std::string& text) {
        const auto texts = EventTexts();
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }

    TempFolder files_;
    TestCertificate ca_, leaf_;
    std::unique_ptr<CaptureServer> server_;
    std::string new_program_;
    std::string old_hash_;
    std::string new_hash_;
    fs::path requests_;
};

TEST_F(DorvexUpdate, ServiceReplacesItsProgramAndRunsTheNewOne) {
    const pid_t before = StartService();
    ASSERT_NE(before, 0);
    RequestUpdateCheck();
    ASSERT_TRUE(WaitForRestart(before)) << testing::PrintToString(EventTexts());

    ASSERT_EQ(server_->Requests().size(), 1u);
    EXPECT_NE(server_->Requests()[0].body.find("<update-check user=\"12345\" password=\"Cr3dent1\" "
                                               "file=\"Dorvex.exe\" hash=\"" +
                                               old_hash_ + "\">"),
              std::string::npos);
    EXPECT_EQ(FileSha1(program_), new_hash_);
    EXPECT_EQ(FileSha1(dir_ / "Dorvex.tmp"), new_hash_);
    EXPECT_EQ(FileSha1(Backup(1)), old_hash_);
    for (int n = 2; n <= 5; ++n)
        EXPECT_EQ(ReadFileBytes(Backup(n)), "backup " + std::to_string(n - 1));
    EXPECT_FALSE(fs::exists(requests_ / "check.RQX"));
    EXPECT_TRUE(HasEvent("Update Check: Downloaded new file to " + (dir_ / "Dorvex.tmp").string()));
    EXPECT_FALSE(fs::exists(dir_ / "Dorvex.new"));
}

TEST_F(DorvexUpdate, FailedCopyRestoresTheOldProgramWhichRunsAgain) {
    // The temporary copy's name leads into a missing folder.
    fs::create_symlink(dir_ / "missing" / "Dorvex", dir_ / "Dorvex.new");
    const pid_t before = StartService();
    ASSERT_NE(before, 0);
    RequestUpdateCheck();
    ASSERT_TRUE(WaitForRestart(before)) << testing::PrintToString(EventTexts());

    EXPECT_EQ(FileSha1(program_), old_hash_);
    EXPECT_FALSE(fs::exists(Backup(1)));
    for (int n = 2; n <= 5; ++n)
        EXPECT_EQ(ReadFileBytes(Backup(n)), "backup " + std::to_string(n - 1));
    EXPECT_TRUE(HasEvent("Update Check: Could not copy to " + program_ + " with error 2"))
        << testing::PrintToString(EventTexts());
    EXPECT_TRUE(HasEvent("Update Check: Restored the previous version from " + Backup(1).string()));
}

} // namespace
