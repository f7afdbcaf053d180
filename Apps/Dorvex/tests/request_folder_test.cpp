// The scan of the request folder, run for real: request files served through
// process_daemon_request by the fake runtime, what becomes of each file, files
// still being written, links planted in the folder, and the SHUTDOWN marker.
#include "daemon_config.h"
#include "daemon_core.h"
#include "daemon_hooks.h"
#include "daemon_pool.h"
#include "request_folder.h"

#include "platform/file.h"

#include "support/child_process.h"
#include "support/request_folder_env.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// The type recorded with each event; tests match it together with the message text.
constexpr std::uint16_t kError = 1;
constexpr std::uint16_t kWarning = 2;
constexpr std::uint16_t kInformation = 4;

// Both messages are compared whole with what the scan logs, so a change of wording in the daemon
// has to be made here too.
constexpr char kLeaving[] = "Leaving SHUTDOWN mode. Processing of requests has been resumed";
constexpr char kEntering[] = "Entering SHUTDOWN mode. Processing of requests has been disabled";

// The start of the fake runtime's reply to a request with this token.
std::string Echo(const std::string& token) {
    // The tag is left open on purpose: callers compare only the beginning of a reply, so whatever
    // the runtime adds after the token does not matter. Company 1 and source LOCAL are what a
    // request file is served with.
    return "<echo company=\"1\" source=\"LOCAL\" token=\"" + token + "\"";
}

// The attributes are pasted in as they are, so a non-empty value has to begin with a space: "
// mode=\"error\"" goes straight after the closing quote of the token.
std::string Request(const std::string& token, const std::string& attributes = "") {
    return "<request xmlns=\"urn:skarvel\" token=\"" + token + "\"" + attributes + "/>";
}

// Wires the scan to the real pool, so that a marker really stops and starts runtime processes. The
// pass is kept between scans of a test, as the loop keeps it between passes.
class RequestFolder : public RequestFolderTest {
protected:
    void SetUp() override {
        RequestFolderTest::SetUp();
        g_daemon_hooks.maintain_daemon_pool = maintain_daemon_pool;
        g_daemon_hooks.stop_all_daemon_processes = stop_all_daemon_processes;
        pass_.folders = {{folder_, "*.RQX", false}};
        // Most tests look at the files, not at the marker's first look.
        pass_.marker_checked = true;
    }

    // The wait is set anew before every scan, because a scan that meets a file in use lowers it. A
    // value of 45000 afterwards therefore means that this scan asked for no earlier look.
    void Scan() {
        pass_.wait_ms = 45000;
        scan_request_folder(pass_);
    }

    // Carries marker_checked and first_pass from one scan to the next; a test that wants another
    // first look has to reset them itself.
    RequestFolderPass pass_;
};

TEST_F(RequestFolder, EachOutcomeDecidesTheFilesFate) {
    struct Case {
        const char* what;
        std::string name;
        std::string text;
        // Compared with the whole listing, so a request file left behind or an unexpected extra
        // file fails the case as well.
        std::vector<std::string> files; // what the folder holds afterwards
        std::string rpx;                // the start of the reply file, when one is written
        std::string error;              // an error logged, when one is
    };
    const Case cases[] = {
        {"200 with a reply", "ok.RQX", Request("t1"), {"ok.RPX"}, Echo("t1"), ""},
        {"204: no reply wanted", "quiet.RQX", Request("t2", " discard-response=\"Y\""), {}, "", ""},
        {"400: not XML",
         "bad.RQX",
         "this is not xml",
         {"bad.UNP"},
         "",
         "Could not parse request XML data"},
        {"400 with a reply: the reply failed validation",
         "invalid.RQX",
         Request("t3", " discard-response=\"V\" mode=\"error\""),
         {"invalid.RPX", "invalid.UNP"},
         "<response xmlns=\"urn:skarvel\"><error>first</error>",
         "Response validation failed with error first"},
        {"a name in lower case", "lower.rqx", Request("t4"), {"lower.RPX"}, Echo("t4"), ""},
        {"a name in mixed case", "Mixed.Rqx", Request("t5"), {"Mixed.RPX"}, Echo("t5"), ""},
    };
    // The folder and the events start empty for each case, as the listing and the check for no
    // events would otherwise see the previous case's leftovers.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder_);
        fs::create_directory(folder_);
        events_.clear();
        Drop(c.name, c.text);
        Scan();
        EXPECT_EQ(Names(), c.files);
        EXPECT_EQ(pass_.wait_ms, 45000u);
        // Dropping three characters keeps the dot: "lower.rqx" becomes "lower." and then
        // "lower.RPX". The new extension is in upper case whatever the case of the request's name.
        const std::string rpx = c.name.substr(0, c.name.size() - 3) + "RPX";
        if (c.rpx.empty()) {
            EXPECT_FALSE(Exists(rpx));
        } else {
            // A reverse search that starts at position 0 can match only there, which makes this a
            // test for a prefix.
            EXPECT_EQ(Read(rpx).rfind(c.rpx, 0), 0u) << Read(rpx);
        }
        const std::string unp = c.name.substr(0, c.name.size() - 3) + "UNP";
        // Whether this file should exist is already settled by the listing above; here only its
        // content is checked.
        if (Exists(unp)) {
            EXPECT_EQ(Read(unp), c.text) << "the refused request, as it came";
        }
        if (c.error.empty()) {
            EXPECT_TRUE(events_.empty()) << events_.front().message;
        } else {
            EXPECT_TRUE(HasEvent(kError, c.error));
        }
    }
}

// Error 183 is the Windows code for a name that already exists. The rename gives way to the
// earlier .UNP file, so both texts survive and the request stays under its own name.
TEST_F(RequestFolder, ARefusedRequestNeverReplacesAnEarlierOne) {
    Drop("dup.RQX", "not xml either");
    Drop("dup.UNP", "earlier");
    const std::string message =
        "Could not rename request file " + Path("dup.RQX") + " with error 183";
    Scan();
    EXPECT_EQ(Read("dup.RQX"), "not xml either");
    EXPECT_EQ(Read("dup.UNP"), "earlier");
    EXPECT_EQ(CountEvents(kError, message), 1);
    // Tried, and logged, again on the next pass.
    Scan();
    EXPECT_EQ(CountEvents(kError, message), 2);
    EXPECT_EQ(Read("dup.RQX"), "not xml either");
}

TEST_F(RequestFolder, NoRuntimeFreeLeavesTheRequestForALaterPass) {
    // The last argument is the number of slots. With a single one, taken below, the scan has no
    // other process to turn to.
    Pool(0, 0, 1);
    // Keeps the scan's wait for a process to one second; the same number appears in the message
    // expected below.
    g_timeout = 1;
    CDaemonSlot* busy = acquire_daemon_process(1, false); // the only process, taken
    ASSERT_NE(busy, nullptr);
    Drop("wait.RQX", Request("t6"));
    Scan();
    // Finding no free process is no refusal of the request: the file keeps its name, with neither
    // a .UNP nor a .RPX beside it.
    EXPECT_EQ(Names(), std::vector<std::string>{"wait.RQX"});
    EXPECT_TRUE(HasEvent(kError, "Could not obtain a Skarvel within 1 seconds"));
    // Released: the next pass serves it.
    busy->busy.store(false, std::memory_order_release);
    Scan();
    EXPECT_EQ(Names(), std::vector<std::string>{"wait.RPX"});
    EXPECT_EQ(Read("wait.RPX").rfind(Echo("t6"), 0), 0u);
}

TEST_F(RequestFolder, OversizeFileIsLoggedOnEveryPassAndStays) {
    // One byte over the limit. Unlike a file still being written, such a file does not shorten the
    // wait, so it is logged once per pass and not at the short interval.
    Drop("big.RQX", std::string(kMaxRequestFileSize + 1, ' '));
    const std::string message =
        "Could not allocate 16777217 bytes to receive request file " + Path("big.RQX");
    Scan();
    Scan();
    EXPECT_EQ(CountEvents(kError, message), 2);
    EXPECT_EQ(Names(), std::vector<std::string>{"big.RQX"});
    EXPECT_EQ(pass_.wait_ms, 45000u);
}

TEST_F(RequestFolder, AFileStillBeingWrittenIsLeftUntilItsWriterIsDone) {
    struct Case {
        const char* what;
        std::function<void()> hold;    // starts writing and keeps the file open
        std::function<void()> release; // the writer is done
    };
    // Both writers live outside the table because hold and release share them by reference: what
    // hold opens has to stay open during the scan in between.
    ChildProcess child;
    platform::File suite_writer;
    const Case cases[] = {
        {"another program, without share modes",
         [&] {
             ASSERT_TRUE(child.Start({std::string(MEROVANE_TEST_HELPER_DIR) + "/request_writer",
                                      Path("held.RQX"), Request("t7")}));
             // The scan may start only once the helper has reported the file open; otherwise it
             // could run before the file is held and serve it or miss it.
             ASSERT_TRUE(child.WaitForOutput("open\n", 10000)) << child.output();
         },
         [&] {
             // Ending the process makes the system close its files. The wait makes sure this has
             // happened before the next scan.
             child.Signal(SIGKILL);
             child.Wait(10000);
         }},
        {"a program of the suite, sharing nothing",
         [&] {
             // The text is written first and the file then opened again as an existing one, so it
             // is complete but held with share mode 0. Only the open handle can keep the scan
             // away, not missing content.
             Drop("held.RQX", Request("t7"));
             ASSERT_EQ(suite_writer.Open(Path("held.RQX"), platform::AccessWrite, 0,
                                         platform::Disposition::OpenExisting),
                       0u);
         },
         [&] { suite_writer.Close(); }},
        {"an empty file", [&] { Drop("held.RQX", ""); }, [&] { Drop("held.RQX", Request("t7")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The reply of the previous case would otherwise show up in the listing below.
        fs::remove(Path("held.RPX"));
        c.hold();
        Scan();
        EXPECT_EQ(Names(), std::vector<std::string>{"held.RQX"});
        EXPECT_EQ(pass_.wait_ms, kFileInUseWaitMs) << "looked at again soon";
        // All four slots are still empty, so the file was found to be in use before a process was
        // taken for it.
        EXPECT_EQ(SlotPids(), std::vector<std::uint32_t>(4, 0)) << "no runtime was asked";
        c.release();
        Scan();
        EXPECT_EQ(Names(), std::vector<std::string>{"held.RPX"});
        EXPECT_EQ(Read("held.RPX").rfind(Echo("t7"), 0), 0u);
        EXPECT_EQ(pass_.wait_ms, 45000u);
        // A file in use is an ordinary state and is not logged, neither while it waits nor when it
        // is served.
        EXPECT_TRUE(events_.empty());
        // The next case starts without a runtime process.
        const std::vector<std::uint32_t> pids = SlotPids();
        // The process ids are read before this call because stopping empties the slots. Stopping
        // also turns SHUTDOWN mode on, which has to be cleared by hand or the next case would get
        // no process.
        stop_all_daemon_processes();
        g_shutdown_mode = false;
        for (std::uint32_t pid : pids)
            EXPECT_TRUE(pid == 0 || WaitGone(pid));
    }
}

TEST_F(RequestFolder, LinksPlantedInTheFolderAreNeverFollowed) {
    const std::string outside = (dir_ / "outside.xml").string();
    // The target is a valid request, so following the link would show up as an evil.RPX file.
    std::ofstream(outside) << Request("secret");
    const std::string victim = (dir_ / "victim").string();
    std::ofstream(victim) << "keep";
    ASSERT_EQ(::symlink(outside.c_str(), Path("evil.RQX").c_str()), 0);
    // Both names a reply passes through, the temporary .part name and the final one, lead to the
    // victim file. Writing through either would change its text.
    ASSERT_EQ(::symlink(victim.c_str(), Path("reply.RPX").c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), Path("reply.RPX.part").c_str()), 0);
    Drop("reply.RQX", Request("t8"));

    Scan();
    // The linked request is neither read, nor deleted, nor moved.
    EXPECT_TRUE(fs::is_symlink(Path("evil.RQX")));
    EXPECT_EQ(fs::read_symlink(Path("evil.RQX")), outside);
    EXPECT_FALSE(Exists("evil.RPX"));
    EXPECT_FALSE(Exists("evil.UNP"));
    EXPECT_TRUE(fs::exists(outside));
    // The reply replaced the links in its way instead of writing through them.
    EXPECT_FALSE(fs::is_symlink(Path("reply.RPX")));
    EXPECT_EQ(Read("reply.RPX").rfind(Echo("t8"), 0), 0u);
    EXPECT_FALSE(Exists("reply.RPX.part"));
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
    EXPECT_EQ(Names(), (std::vector<std::string>{"evil.RQX", "reply.RPX"}));
    EXPECT_TRUE(events_.empty());
}

TEST_F(RequestFolder, OtherEntriesThatMatchAreSkipped) {
    fs::create_directory(Path("folder.RQX"));
    // Opening a pipe that has no writer normally blocks a reader, so a scan that opened it like a
    // plain file would hang here.
    ASSERT_EQ(::mkfifo(Path("pipe.RQX").c_str(), 0600), 0);
    Scan();
    EXPECT_EQ(Names(), (std::vector<std::string>{"folder.RQX", "pipe.RQX"}));
    EXPECT_TRUE(events_.empty());
    EXPECT_EQ(pass_.wait_ms, 45000u);
}

TEST_F(RequestFolder, ForwardModeForwardsRequestFilesWithoutACompany) {
    g_forward_mode = true;
    g_default_company = 0; // a forward URL names no company
    g_runtime_command = "http://127.0.0.1:9/raw";
    std::string posted;
    // Stands in for the HTTP post, so nothing has to listen at the URL. The status 200 it returns
    // makes the scan treat the text as a normal reply.
    g_daemon_hooks.post_to_daemon = [&](const std::string& url, const std::string& text,
                                        std::string* reply) {
        posted = url + " " + text;
        *reply += "<forwarded/>";
        return 200;
    };
    Drop("fwd.RQX", Request("t9"));
    Scan();
    // The request text is posted unchanged and the URL is used as configured, with no company
    // added.
    EXPECT_EQ(posted, "http://127.0.0.1:9/raw " + Request("t9"));
    EXPECT_EQ(Names(), std::vector<std::string>{"fwd.RPX"});
    EXPECT_EQ(Read("fwd.RPX"), "<forwarded/>");
    EXPECT_TRUE(events_.empty());
}

TEST_F(RequestFolder, MarkerAtTheFirstLook) {
    struct Case {
        const char* what;
        std::string marker;
        mode_t mode;
        bool shutdown; // SHUTDOWN mode entered
        bool kept;     // the marker is still there
        bool served;   // the request was served on this pass
        std::string event;
        std::uint16_t type;
    };
    Pool(2, 2, 4); // an upkeep would start two processes
    const Case cases[] = {
        {"read-only: SHUTDOWN mode", "SHUTDOWN", 0444, true, true, false, kEntering, kWarning},
        {"writable: left over, deleted", "SHUTDOWN", 0644, false, false, true, kLeaving,
         kInformation},
        {"in lower case", "shutdown", 0644, false, false, true, kLeaving, kInformation},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder_);
        fs::create_directory(folder_);
        events_.clear();
        g_shutdown_mode = false;
        Drop(c.marker, "");
        // The mode is set after the file is written, since it decides the marker's fate at the
        // first look: a read-only marker stays in force, a writable one is deleted.
        ASSERT_EQ(::chmod(Path(c.marker).c_str(), c.mode), 0);
        Drop("first.RQX", Request("t10"));
        // Makes the coming scan the first look again; the fixture and the previous case leave this
        // set.
        pass_.marker_checked = false;
        Scan();
        EXPECT_TRUE(pass_.marker_checked);
        EXPECT_EQ(g_shutdown_mode.load(), c.shutdown);
        EXPECT_EQ(Exists(c.marker), c.kept);
        EXPECT_EQ(Exists("first.RPX"), c.served);
        EXPECT_EQ(Exists("first.RQX"), !c.served);
        ASSERT_EQ(events_.size(), 1u);
        EXPECT_EQ(events_[0].message, c.event);
        EXPECT_EQ(events_[0].type, c.type);
        if (c.type == kInformation) {
            EXPECT_EQ(events_[0].id, 3u);
        }
        // No upkeep on this pass: a process runs only when the request took one.
        const std::vector<std::uint32_t> pids = SlotPids();
        // Of four slots, a served request fills one and leaves three empty. An upkeep on this pass
        // would have started two processes and left only two empty.
        EXPECT_EQ(std::count(pids.begin(), pids.end(), 0u), c.served ? 3 : 4);
        stop_all_daemon_processes();
        for (std::uint32_t pid : pids)
            EXPECT_TRUE(pid == 0 || WaitGone(pid));
    }
}

TEST_F(RequestFolder, MarkerWhileRunning) {
    Pool(1, 1, 2);
    pass_.marker_checked = false;
    Scan(); // no marker: the pool is kept up
    ASSERT_FALSE(g_shutdown_mode);
    // Remembered now because the slot is emptied when the marker stops the process, and its end
    // could not be checked afterwards.
    const std::uint32_t first = SlotPids()[0];
    ASSERT_NE(first, 0u);

    // Created while running: every runtime process stops, requests wait.
    Drop("SHUTDOWN", "");
    Drop("waiting.RQX", Request("t11"));
    Scan();
    EXPECT_TRUE(g_shutdown_mode);
    EXPECT_EQ(SlotPids(), (std::vector<std::uint32_t>{0, 0}));
    EXPECT_TRUE(WaitGone(first));
    Scan();
    // A restart of the loop (a new first pass) does not take the marker as
    // left over.
    pass_.first_pass = true;
    // This marker is writable, so a first look would delete it. It survives because marker_checked
    // is still true, although first_pass is set again.
    Scan();
    EXPECT_TRUE(Exists("SHUTDOWN"));
    EXPECT_TRUE(Exists("waiting.RQX"));
    EXPECT_EQ(CountEvents(kWarning, kEntering), 1) << "logged once";
    EXPECT_FALSE(HasEvent(kInformation, kLeaving));

    // Removed: the mode ends, the pool is refilled and the requests are served.
    fs::remove(Path("SHUTDOWN"));
    // A single scan has to notice the missing marker, refill the pool and serve the waiting
    // request, in that order.
    Scan();
    EXPECT_FALSE(g_shutdown_mode);
    EXPECT_EQ(CountEvents(kInformation, kLeaving), 1);
    EXPECT_NE(SlotPids()[0], 0u);
    EXPECT_EQ(Names(), std::vector<std::string>{"waiting.RPX"});
}

TEST_F(RequestFolder, MailFilesGoToTheMailSender) {
    const std::string outbox = (dir_ / "Outbox").string() + "/";
    fs::create_directory(outbox);
    std::ofstream(outbox + "m1.eml", std::ios::binary) << "@@TO a@b@@ hello";
    // Does not match the pattern and must not reach the sender, while the lower-case m1.eml
    // matches *.EML.
    std::ofstream(outbox + "other.txt") << "not a mail";
    // Access and modification time, in seconds since 1970. The hook receives the file time in
    // units of 100 ns since 1601: (1000000000 + 11644473600) * 10000000 = 126444736000000000.
    const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (outbox + "m1.eml").c_str(), times, 0), 0);
    // The last field marks a mail folder: its files go to send_mail_file instead of a runtime
    // process.
    pass_.folders.push_back({outbox, "*.EML", true});
    std::vector<std::string> sent;
    g_daemon_hooks.send_mail_file = [&](const std::string& name, std::uint64_t time,
                                        const char* text) {
        sent.push_back(name + " " + std::to_string(time) + " " + text);
    };
    Drop("req.RQX", Request("t12"));
    Scan();
    EXPECT_EQ(sent, std::vector<std::string>{"m1.eml 126444736000000000 @@TO a@b@@ hello"});
    EXPECT_TRUE(Exists("req.RPX"));

    // In SHUTDOWN mode no mail goes either.
    sent.clear();
    // The marker lies in the request folder, yet it holds back the mail folder of the same pass
    // too.
    Drop("SHUTDOWN", "");
    const std::vector<std::uint32_t> pids = SlotPids();
    Scan();
    EXPECT_TRUE(sent.empty());
    for (std::uint32_t pid : pids)
        EXPECT_TRUE(pid == 0 || WaitGone(pid)); // stopped by the marker
}

} // namespace
