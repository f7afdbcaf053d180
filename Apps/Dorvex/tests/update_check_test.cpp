// The update check against a fake update service (the capture server over
// HTTPS, its certificate from a CA made for the test and trusted through
// SSL_CERT_FILE): the document posted, the replies the daemon acts on, the
// download's checks and launch, the refusal of plain HTTP and untrusted
// servers, the company folder and system file, and two checks at once.
//
// The checked "program" is a small file of the test's own; the programs served
// are the update probe (tests/helpers/update_probe.cpp), which records the
// hash of the file it runs from and its arguments.
#include "update_check.h"

#include "daemon_config.h"
#include "daemon_database.h"
#include "daemon_hooks.h"
#include "event_log.h"
#include "sha1.h"
#include "timed_work.h"
#include "update_document.h"

#include "platform/sysinfo.h"

#include "support/capture_server.h"
#include "support/child_process.h"
#include "support/daemon_test_env.h"
#include "support/file_digest.h"
#include "support/temp_folder.h"
#include "support/test_certificates.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;

namespace {

const std::string kProbe = std::string(MEROVANE_TEST_HELPER_DIR) + "/update_probe";

// Hashes text held in memory, as FileSha1 does for a file. Final closes the hash, so it has to
// stand between the last Update and ReportHash.
std::string HashOfText(const std::string& text) {
    CSha1 sha;
    sha.Update(text.data(), static_cast<std::uint32_t>(text.size()));
    sha.Final();
    char report[CSha1::kReportSize];
    sha.ReportHash(report);
    return report;
}

std::string Lower(std::string text) {
    // The cast to unsigned char is needed because tolower is undefined for a negative char other
    // than EOF.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A system file whose online-id record holds these 16 bytes.
void WriteSystemFile(const fs::path& path, const std::string& record) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    // The record follows 9660 filler bytes, so 16 bytes of it fill offsets 9660 to 9675. A shorter
    // record makes a file that ends inside it, which the "too short" case uses.
    out << std::string(9660, 'S') << record;
}

// Fixture in which check_for_update can run from end to end: a trusted server certificate, a
// company folder with its system file, and a small file taken as the running program. A test
// points g_update_url at a capture server, whose query says what to reply, calls Check, and then
// compares the status, the logged events, the posted requests and the files beside program_.
class UpdateCheckTest : public DaemonTest {
protected:
    // The certificates are made once and shared, since the tests only read them.
    static void SetUpTestSuite() {
        certificates_ = new TempFolder;
        const std::string dir = certificates_->path();
        ca_ = MakeTestCa(dir, "update-ca");
        other_ca_ = MakeTestCa(dir, "other-ca");
        leaf_ = MakeTestLeaf(dir, "update", ca_, "DNS:localhost,IP:127.0.0.1");
        // SSL_CERT_DIR points here during a test, so that the machine's own CAs cannot make a
        // server trusted.
        fs::create_directory(dir + "/empty");
    }
    static void TearDownTestSuite() {
        delete certificates_;
        certificates_ = nullptr;
    }

    void SetUp() override {
        DaemonTest::SetUp();
        // Ends the test early when the suite's set-up got no certificate out of openssl.
        ASSERT_FALSE(leaf_.cert.empty());
        Load("[UpdateCheck]\r\nCheckPeriod=0\r\n");
        // Kept for TearDown, which must put the hooks back: the one set next captures this fixture
        // and would otherwise outlive it.
        saved_hooks_ = g_daemon_hooks;
        g_daemon_hooks.set_mail_active = [this](bool on) { mail_switches_.push_back(on); };
        // With the flag off a check ignores a download left by an earlier one. Tests that play the
        // next process set it to true themselves.
        g_first_update_check = false;
        g_inet_timeout = 0;
        ::setenv("SSL_CERT_FILE", ca_.cert.c_str(), 1);
        ::setenv("SSL_CERT_DIR", (certificates_->path() + "/empty").c_str(), 1);

        // A suite folder whose name needs escaping in the document.
        suite_ = dir_ / "Su\"ite & <Co>";
        g_request_folder = (suite_ / "VOZe3" / "Browser").string() + "/";
        // Eight digits, a password of five characters and three zero bytes make up the 16-byte
        // record. The length is given because a plain C string would end at the first zero byte.
        // The posted document shows the record as user 12345, without the leading zeros, and
        // password K&"<x, escaped.
        WriteSystemFile(suite_ / "VOZe3" / "QZLD001.VQD", std::string("00012345K&\"<x\0\0\0", 16));
        fs::create_directory(dir_ / "prog");
        program_ = (dir_ / "prog" / "Dorvex").string();
        // The check writes its download beside the program under this name, and the launched probe
        // adds its own record at the same path plus ".launched".
        download_ = program_ + ".tmp";
        std::ofstream(program_, std::ios::binary) << "the running program";
    }

    void TearDown() override {
        g_daemon_hooks = saved_hooks_;
        g_first_update_check = true;
        g_update_url.clear();
        g_request_folder.clear();
        ::unsetenv("SSL_CERT_FILE");
        ::unsetenv("SSL_CERT_DIR");
        DaemonTest::TearDown();
    }

    // Runs one check of the test's program with the status 200.
    int Check() {
        // The status goes in as 200 and comes back as the outcome. The return value is expected to
        // be true for refused and failed checks too, so only the status tells a test how the check
        // ended.
        int status = 200;
        EXPECT_TRUE(check_for_update(program_, status));
        return status;
    }

    // The lines the probe launched from the download wrote.
    std::vector<std::string> Launches() const {
        std::vector<std::string> lines;
        std::istringstream in(ReadFileBytes(download_ + ".launched"));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    bool WaitForLaunches(std::size_t count) const {
        // The launched program runs on its own after the check has returned, so its line may come
        // later. More lines than count also satisfy this; a test that needs the exact number
        // compares Launches() afterwards.
        return WaitUntil([&] { return Launches().size() >= count; }, 20000);
    }

    static TempFolder* certificates_;
    static TestCertificate ca_, other_ca_, leaf_;

    DaemonHooks saved_hooks_;
    // The values given to set_mail_active, in order; it stays empty when no reply switched the
    // mail sender.
    std::vector<bool> mail_switches_;
    fs::path suite_;
    std::string program_;
    std::string download_;
};
TempFolder* UpdateCheckTest::certificates_ = nullptr;
TestCertificate UpdateCheckTest::ca_, UpdateCheckTest::other_ca_, UpdateCheckTest::leaf_;

// The body is compared as one string, so the order of attributes, the line breaks and the escaping
// all count. A 404 reply means there is no update, and no download file may appear.
TEST_F(UpdateCheckTest, DocumentIsPostedByteExactAndNoUpdateWritesNothing) {
    CaptureServer server(leaf_.cert, leaf_.key);
    ASSERT_NE(server.port(), 0);
    // The query makes the server answer 404 with the header X-QZMail-Active: N, which has to reach
    // the set_mail_active hook as false.
    g_update_url = server.Url("/update?status=404&header=X-QZMail-Active:N");
    g_daemon_hooks.mail_sender_state = [] { return 3; };
    g_daemon_hooks.mail_server_url = [] { return std::string("smtps://mail.example.com:465"); };
    g_daemon_hooks.last_mail_sent_time = [] { return std::int64_t{1700000000}; };
    // The large negative time stands for never, so the expected element has no unsent attribute,
    // while Failed appears as 1700000500.
    g_daemon_hooks.read_mail_status_time = [](const char* name) {
        // Unsent never: a row still holding 0 reads as this.
        return std::string(name) == "Failed" ? std::int64_t{1700000500}
                                             : std::int64_t{-210866760000};
    };
    // Read once, because the same second goes into the stored row and into the expected text.
    const std::int64_t now = std::time(nullptr);
    // The message holds characters that XML must escape, and the event id 3221225474 is above
    // 2147483647, so it would come out negative if it passed through a signed 32-bit value.
    Exec("INSERT INTO dx_log VALUES (" + std::to_string(now) +
         ", 'Disk <full> & more', 1, 3221225474);");

    EXPECT_EQ(Check(), 404);

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].Header("Content-Type"), "application/xml; charset=ISO-8859-1");
    // Only the suite's own folder name is escaped here, so dir_ must not contain such characters.
    // The path ends at the company folder, without the Browser part of g_request_folder.
    const std::string escaped_path = dir_.string() + "/Su&quot;ite &amp; &lt;Co&gt;/VOZe3";
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>\r\n"
        "<updates version=\"6\" company=\"3\" path=\"" +
        escaped_path + "\" client=\"" + *platform::computer_name() + "\" user=\"" +
        *platform::user_name() +
        "\" pass=\"Veltrane Daemon Server 2.33.0.62179\">\r\n"
        "<update-check user=\"12345\" password=\"K&amp;&quot;&lt;x\" file=\"Dorvex.exe\" hash=\"" +
        FileSha1(program_) +
        "\">\r\n"
        "<qzmail status=\"3\" server-url=\"smtps://mail.example.com:465\" sent=\"1700000000\" "
        "failed=\"1700000500\"/>\r\n"
        "<log>\r\n" +
        std::to_string(now) +
        "\tDisk &lt;full&gt; &amp; more\t1\t3221225474\r\n"
        "</log>\r\n"
        "</update-check>\r\n"
        "</updates>";
    EXPECT_EQ(requests[0].body, expected);

    EXPECT_TRUE(HasEvent(kEventInformation, "Update Check: Checking for new Dorvex..."));
    EXPECT_TRUE(HasEvent(kEventInformation, "Update Check: QZMail disabled"));
    EXPECT_TRUE(HasEvent(kEventInformation, "Update Check: No updates available from \"" +
                                                g_update_url + "\" (status 404)"));
    EXPECT_EQ(mail_switches_, std::vector<bool>{false});
    EXPECT_TRUE(Errors().empty()) << testing::PrintToString(Errors());
    EXPECT_FALSE(fs::exists(download_));
}

// State 0 reports the status alone, state 1 adds the times, and state 2 adds the server's URL as
// well.
TEST_F(UpdateCheckTest, MailStateDecidesWhichMailFactsAreReported) {
    CaptureServer server(leaf_.cert, leaf_.key);
    ASSERT_NE(server.port(), 0);
    g_update_url = server.Url("/update?status=404");
    g_daemon_hooks.mail_server_url = [] { return std::string("smtp://mail"); };
    g_daemon_hooks.last_mail_sent_time = [] { return std::int64_t{5}; };
    g_daemon_hooks.read_mail_status_time = [](const char*) { return std::int64_t{7}; };
    struct Case {
        int state;
        const char* element;
    };
    const Case cases[] = {
        {0, "<qzmail status=\"0\"/>\r\n"},
        {1, "<qzmail status=\"1\" sent=\"5\" unsent=\"7\" failed=\"7\"/>\r\n"},
        {2, "<qzmail status=\"2\" server-url=\"smtp://mail\" sent=\"5\" unsent=\"7\" "
            "failed=\"7\"/>\r\n"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].state);
        const int state = cases[i].state;
        g_daemon_hooks.mail_sender_state = [state] { return state; };
        EXPECT_EQ(Check(), 404);
        // The server keeps the requests of all cases, so after case i there are i + 1 of them and
        // the one at index i belongs to this case.
        const auto requests = server.WaitForRequests(i + 1);
        ASSERT_EQ(requests.size(), i + 1);
        // The end of the preceding tag is part of the search, so the element must follow the
        // update-check tag directly.
        EXPECT_NE(requests[i].body.find("\">\r\n" + std::string(cases[i].element)),
                  std::string::npos)
            << requests[i].body;
    }
    // Without a mail sender's hooks the state is 0.
    g_daemon_hooks = saved_hooks_;
    EXPECT_EQ(Check(), 404);
    const auto requests = server.WaitForRequests(std::size(cases) + 1);
    ASSERT_EQ(requests.size(), std::size(cases) + 1);
    EXPECT_NE(requests.back().body.find("<qzmail status=\"0\"/>\r\n"), std::string::npos);
}

// The successful path: the download is a byte-for-byte copy of the probe, can be executed by its
// owner, is recorded in dx_log and is started.
TEST_F(UpdateCheckTest, NewProgramIsVerifiedWrittenExecutableAndLaunched) {
    CaptureServer server(leaf_.cert, leaf_.key);
    ASSERT_NE(server.port(), 0);
    const std::string hash = FileSha1(kProbe);
    // The ETag in lower case and in quotes is the same hash.
    g_update_url = server.Url("/update?file=" + CaptureQueryValue(kProbe) +
                              "&header=ETag:" + CaptureQueryValue("\"" + Lower(hash) + "\"") +
                              "&header=X-QZMail-Active:Y");

    EXPECT_EQ(Check(), 200);

    EXPECT_EQ(ReadFileBytes(download_), ReadFileBytes(kProbe));
    struct stat info {};
    ASSERT_EQ(::stat(download_.c_str(), &info), 0);
    EXPECT_NE(info.st_mode & S_IXUSR, 0u);
    EXPECT_EQ(mail_switches_, std::vector<bool>{true});
    EXPECT_TRUE(HasEvent(kEventInformation, "Update Check: QZMail enabled"));
    const std::string downloaded = "Update Check: Downloaded new file to " + download_;
    EXPECT_EQ(Query("SELECT message || '|' || event_id FROM dx_log;"),
              std::vector<std::string>{downloaded + "|1073741830"});
    ASSERT_TRUE(WaitForLaunches(1));
    // The probe reports the hash of the file it runs from, so this line shows that the downloaded
    // bytes themselves were started, with the argument -_.
    EXPECT_EQ(Launches(), std::vector<std::string>{hash + " -_"});
    EXPECT_TRUE(Errors().empty()) << testing::PrintToString(Errors());

    // The next process runs the installed download: its first check finds the
    // download equal to itself and asks again.
    fs::copy_file(download_, program_, fs::copy_options::overwrite_existing);
    // On a first check a leftover download is compared with the program. Here they are equal, so
    // the update has taken effect and a second request is posted; the test of failed downloads
    // covers a leftover that differs.
    g_first_update_check = true;
    g_update_url = server.Url("/update?status=404");
    EXPECT_EQ(Check(), 404);
    EXPECT_EQ(server.WaitForRequests(2).size(), 2u);
}

// A missing header is logged as an error but does not change the outcome: the status is still the
// server's 404, and the hook is not called.
TEST_F(UpdateCheckTest, ReplyWithoutTheMailHeaderLeavesTheMailSenderAlone) {
    CaptureServer server(leaf_.cert, leaf_.key);
    ASSERT_NE(server.port(), 0);
    g_update_url = server.Url("/update?status=404");
    EXPECT_EQ(Check(), 404);
    EXPECT_EQ(Errors(),
              std::vector<std::string>{"Update Check: Failed to get response header from \"" +
                                       g_update_url + "\" with error 12150"});
    EXPECT_TRUE(mail_switches_.empty());
}

// Every case runs two checks. The first gets a reply that cannot lead to a launch; the second acts
// as the next process's first check, and its outcome depends on whether the first one left a
// download behind.
TEST_F(UpdateCheckTest, FailedDownloadsAreReportedAndRefusedByTheNextFirstCheck) {
    CaptureServer server(leaf_.cert, leaf_.key);
    ASSERT_NE(server.port(), 0);
    // Ten bytes, so a Content-Length of 11 promises one byte more than arrives.
    const std::string body = "ten bytes.";
    const std::string body_hash = HashOfText(body);
    // The whole response is handed to the server as hex, so its length and ETag can contradict the
    // body or be left out. Closing the connection ends the body.
    const auto raw = [&](const std::string& head) {
        return "raw=" +
               CaptureHex("HTTP/1.1 200 OK\r\n" + head + "Connection: close\r\n\r\n" + body);
    };
    struct Case {
        const char* what;
        std::string query;
        std::string error; // %U: the URL, %D: the download's path
        bool download_stays;
    };
    // A missing or overlong ETag and a missing length are found before the download file is made,
    // so those three cases leave none. The other failures show only once the body is being
    // received or has been written, and the file stays.
    const Case cases[] = {
        {"body shorter than its length",
         raw("Content-Length: 11\r\nETag: " + body_hash + "\r\nX-QZMail-Active: Y\r\n"),
         "Could not receive all the response from \"%U\"", true},
        {"hash mismatch, shown with its control byte escaped",
         raw("Content-Length: 10\r\nETag: \"00ff\x01\"\r\n"),
         "Could not download file \"%D\" with hash mismatch (" + body_hash + " != 00ff\\x01)",
         true},
        {"no ETag", raw("Content-Length: 10\r\n"), "Failed to get response hash from \"%U\"",
         false},
        {"ETag of 100 characters",
         raw("Content-Length: 10\r\nETag: " + std::string(100, 'a') + "\r\n"),
         "Failed to get response hash from \"%U\"", false},
        {"no Content-Length", raw("ETag: " + body_hash + "\r\n"),
         "Failed to get response length from \"%U\"", false},
        {"a verified download that is no program",
         raw("Content-Length: 10\r\nETag: " + body_hash + "\r\n"),
         "Could not launch `\"%D\" -_` with error 31", true},
    };
    // Counts over all cases, because the server's list of requests is not cleared between them.
    std::size_t posted = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(download_);
        events_.clear();
        g_first_update_check = false;
        g_update_url = server.Url("/update?" + c.query);
        // The placeholders are filled in per case, as the URL carries the server's port and the
        // case's own query.
        std::string error = "Update Check: " + c.error;
        for (std::size_t at; (at = error.find("%U")) != std::string::npos;)
            error.replace(at, 2, g_update_url);
        for (std::size_t at; (at = error.find("%D")) != std::string::npos;)
            error.replace(at, 2, download_);

        EXPECT_EQ(Check(), 503);
        ++posted;
        ASSERT_EQ(server.WaitForRequests(posted).size(), posted);
        EXPECT_TRUE(HasEvent(kEventError, error)) << testing::PrintToString(Errors());
        EXPECT_EQ(fs::exists(download_), c.download_stays);
        EXPECT_FALSE(fs::exists(download_ + ".launched"));

        // The next process's first check.
        events_.clear();
        g_first_update_check = true;
        g_update_url = server.Url("/update?status=404");
        // A leftover that differs from the running program means that the last update did not take
        // effect. The check then ends with 503 and a warning before it posts, so posted grows only
        // in the other branch.
        if (c.download_stays) {
            EXPECT_EQ(Check(), 503);
            EXPECT_TRUE(HasEvent(kEventWarning, "Update Check: Previous update attempt failed"));
        } else {
            EXPECT_EQ(Check(), 404);
            ++posted;
        }
        EXPECT_EQ(server.WaitForRequests(posted).size(), posted) << "nothing more posted";
    }
}

// Both servers offer a valid program with its right hash, so nothing but the refusal itself can
// keep it from being downloaded.
TEST_F(UpdateCheckTest, PlainHttpAndUntrustedServersAreRefusedBeforeAnythingIsPosted) {
    CaptureServer secure(leaf_.cert, leaf_.key);
    CaptureServer plain;
    ASSERT_NE(secure.port(), 0);
    ASSERT_NE(plain.port(), 0);
    const std::string served =
        "/update?file=" + CaptureQueryValue(kProbe) + "&header=ETag:" + FileSha1(kProbe);
    struct Case {
        const char* what;
        std::string url;
        // The CA file trusted during the case. The plain server is tried with the right CA, so its
        // refusal rests on the URL's scheme alone.
        std::string trusted;
        std::string error;
    };
    const Case cases[] = {
        {"plain http", plain.Url(served), ca_.cert,
         "Update Check: Refused to post to \"" + plain.Url(served) +
             "\": the update URL must begin with https://"},
        {"a certificate of another CA", secure.Url(served), other_ca_.cert,
         "Update Check: Could not open request to \"" + secure.Url(served) + "\" with error 12045"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        events_.clear();
        ::setenv("SSL_CERT_FILE", c.trusted.c_str(), 1);
        g_update_url = c.url;
        EXPECT_EQ(Check(), 503);
        EXPECT_EQ(Errors(), std::vector<std::string>{c.error});
        EXPECT_FALSE(fs::exists(download_));
    }
    // The document carries the online id and its password, so neither server may have received a
    // request.
    EXPECT_TRUE(plain.Requests().empty());
    EXPECT_TRUE(secure.Requests().empty());
}

// A request folder that yields no company ends with 500. Trouble with the system file, the online
// id or the program's hash ends with 503. In each case exactly one error is logged and nothing is
// posted.
TEST_F(UpdateCheckTest, CompanyFolderAndSystemFileFailures) {
    CaptureServer server(leaf_.cert, leaf_.key);
    ASSERT_NE(server.port(), 0);
    g_update_url = server.Url("/update?status=404");
    fs::create_directory(suite_ / "VOZe4");
    // Only five bytes of the record exist, so the file opens but the read comes up short.
    WriteSystemFile(suite_ / "VOZe5" / "QZLD001.VQD", "00012");
    // Eight zeros give the online id 0, which counts as not set even though a password follows.
    WriteSystemFile(suite_ / "VOZe6" / "QZLD001.VQD", std::string("00000000pass\0\0\0\0", 16));
    const std::string suite = suite_.string();
    struct Case {
        const char* what;
        std::string request_folder;
        int status;
        std::string error;
    };
    const Case cases[] = {
        {"no company folder", suite + "/Requests/", 500, "Failed to find VOZe folder"},
        {"no company number", suite + "/VOZe/Browser/", 500, "Failed to decode VOZe number"},
        {"company 0", suite + "/VOZe0/Browser/", 500, "Failed to decode VOZe number"},
        {"no separator after the company folder", suite + "/VOZe3", 500,
         "Failed to find VOZe path"},
        {"no system file", suite + "/VOZe4/Browser/", 503,
         "Could not open system file \"" + suite + "/VOZe4/QZLD001.VQD\" with error 2"},
        {"system file too short", suite + "/VOZe5/Browser/", 503,
         "Could not read system file \"" + suite + "/VOZe5/QZLD001.VQD\" with error 38"},
        {"no online id", suite + "/VOZe6/Browser/", 503, "Online ID not set"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        events_.clear();
        g_request_folder = c.request_folder;
        EXPECT_EQ(Check(), c.status);
        EXPECT_EQ(Errors(), std::vector<std::string>{"Update Check: " + c.error});
    }
    // A program that cannot be hashed.
    events_.clear();
    fs::remove(program_);
    // g_request_folder still names VOZe6, whose online id is not set, yet only the hash error is
    // expected: the program has to be hashed before the system file is judged.
    EXPECT_EQ(Check(), 503);
    EXPECT_EQ(Errors(), std::vector<std::string>{
                            "Update Check: Could not determine executable hash with error 2"});
    EXPECT_TRUE(server.Requests().empty());
}

// The last VOZe in the path counts, in any mix of case, and the digits after it are the number:
// "/srv/vOzE007x/" gives 7. Whatever else stands before the next separator still belongs to the
// folder. The system file is joined with that same separator, so the second case ends in a slash
// after a path of backslashes.
TEST(CompanyFolder, NumberAndFolderFollowTheLastVoze) {
    struct Case {
        const char* request_folder;
        int company;
        const char* path;
        const char* system_file;
    };
    const Case cases[] = {
        {"C:\\Suite\\VOZe3\\Browser\\", 3, "C:\\Suite\\VOZe3", "C:\\Suite\\VOZe3\\QZLD001.VQD"},
        {"C:\\Suite\\voze2\\x\\VOZE12/r\\", 12, "C:\\Suite\\voze2\\x\\VOZE12",
         "C:\\Suite\\voze2\\x\\VOZE12/QZLD001.VQD"},
        {"/srv/vOzE007x/", 7, "/srv/vOzE007x", "/srv/vOzE007x/QZLD001.VQD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request_folder);
        const CompanyFolder found = find_company_folder(c.request_folder);
        EXPECT_EQ(found.failure, CompanyFolder::kFound);
        EXPECT_EQ(found.company, c.company);
        EXPECT_EQ(found.path, c.path);
        EXPECT_EQ(found.system_file, c.system_file);
    }
}

// Two checks share one download path. Either may lose and end with 503, but a file mixed from both
// downloads must never be started.
TEST_F(UpdateCheckTest, ConcurrentChecksOnlyEverLaunchTheVerifiedProgram) {
    CaptureServer server(leaf_.cert, leaf_.key);
    ASSERT_NE(server.port(), 0);
    const std::string hash = FileSha1(kProbe);
    g_update_url = server.Url("/update?file=" + CaptureQueryValue(kProbe) + "&header=ETag:" + hash +
                              "&header=X-QZMail-Active:Y");
    const std::string busy = "Update Check: Could not open download file \"" + download_ +
                             "\" with error 32"; // the last launch still runs from it
    // Adds up over the rounds, like the probe's record, which is not cleared between them.
    std::size_t launched = 0;
    for (int round = 0; round < 3; ++round) {
        // One status for each thread, so the two checks share no variable of the test.
        int statuses[2] = {200, 200};
        std::thread periodic([&] { check_for_update(program_, statuses[0]); });
        std::thread requested([&] { check_for_update(program_, statuses[1]); });
        periodic.join();
        requested.join();
        for (int status : statuses) {
            EXPECT_TRUE(status == 200 || status == 503) << status;
            launched += status == 200 ? 1 : 0;
        }
        // Waits for the programs started so far to have written their lines before the next round
        // begins.
        ASSERT_TRUE(WaitForLaunches(launched));
    }
    EXPECT_GE(launched, 1u);
    for (const std::string& error : Errors())
        EXPECT_EQ(error, busy);
    const auto lines = Launches();
    // The wait accepts extra lines, so the exact number is checked here: one launch for each
    // status of 200.
    EXPECT_EQ(lines.size(), launched);
    // The right hash on every line shows that each program started from a complete, unmixed
    // download.
    for (const std::string& line : lines)
        EXPECT_EQ(line, hash + " -_");
}

} // namespace
