// The unique-request store and FATAL mode, with requests served for real by
// the fake runtime program through process_daemon_request: repeated
// deliveries from the site and from outside, racing deliveries, the error
// files and the FATAL marker, the mode's entry and exit, and database
// failures.
#include "daemon_config.h"
#include "daemon_core.h"
#include "daemon_database.h"
#include "daemon_hooks.h"
#include "daemon_pool.h"
#include "event_log.h"
#include "request_store.h"
#include "timed_work.h"

#include "platform/process_window.h"

#include "support/child_process.h"
#include "support/request_folder_env.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <latch>
#include <optional>
#include <sqlite3.h>
#include <thread>

namespace {

namespace fs = std::filesystem;

constexpr std::uint16_t kError = 1;
constexpr std::uint16_t kInformation = 4;

constexpr char kEntering[] = "Entering FATAL mode. Processing of unique requests has been disabled";
constexpr char kLeaving[] = "Leaving FATAL mode. Processing of unique requests has been resumed";
constexpr char kHub[] = "HUB7"; // a source from outside the site, as a hub request carries

std::string Request(const std::string& guid, const std::string& attributes = "") {
    return "<request xmlns=\"urn:skarvel\" guid=\"" + guid + "\"" + attributes + "/>";
}

// The start of the fake runtime's reply to a request from this source.
std::string Echo(const char* source) {
    return std::string("<echo company=\"1\" source=\"") + (source ? source : "") + "\"";
}

class RequestStore : public RequestFolderTest {
protected:
    void SetUp() override {
        RequestFolderTest::SetUp();
        g_request_folder = folder_;
        g_fatal_mode = false;
        g_request_count = 0;
        g_duplicate_count = 0;
        g_daemon_hooks.record_request_guid = record_request_guid;
        g_daemon_hooks.finish_request_guid = finish_request_guid;
        g_configuration_hooks.check_fatal_mode = check_fatal_mode;
        open_daemon_database(5);
        create_request_store();
    }
    void TearDown() override {
        g_fatal_mode = false;
        g_request_count = 0;
        g_duplicate_count = 0;
        g_timed_work_timers = {};
        g_request_folder.clear();
        RequestFolderTest::TearDown();
    }

    int Process(const std::string& text, std::string& response, const char* source) {
        return CDaemonCore().process_daemon_request(text.c_str(), response, 1, source);
    }

    // The guid's row as "status|response" (null shown as "null"), or nothing.
    std::optional<std::string> Row(const std::string& guid) {
        const std::vector<std::string> rows =
            Query("SELECT coalesce(status, 'null') || '|' || coalesce(response, 'null') FROM "
                  "dx_requests WHERE guid = '" +
                  guid + "';");
        if (rows.empty())
            return std::nullopt;
        return rows.front();
    }
    // A row as an earlier delivery left it: status "null" while it runs.
    void Stored(const std::string& guid, const std::string& status, const std::string& response) {
        Exec("INSERT INTO dx_requests VALUES ('" + guid + "', datetime('now'), " + status + ", '" +
             response + "');");
    }

    void ClearFolder() {
        for (const auto& entry : fs::directory_iterator(folder_))
            fs::remove(entry.path());
    }
    // The timed work of one pass of the request-folder loop, on which no
    // clean-down and no update check is due: the FATAL check alone acts.
    void Pass() {
        g_timed_work_timers = {tick_, true, tick_, true, tick_};
        g_check_period = 0;
        RequestFolderPass pass;
        run_timed_work(pass);
    }
    // The errors logged, but those about storing them in dx_log (which the
    // failures made on purpose break too).
    std::vector<std::string> StoreErrors() const {
        std::vector<std::string> errors;
        for (const RecordedEvent& e : events_) {
            if (e.type == kError && e.id != kEventIdLogFailure)
                errors.push_back(e.message);
        }
        return errors;
    }
    // How many chunks reached a runtime process.
    int Chunks() const {
        const std::vector<std::string> lines = Log();
        return static_cast<int>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.rfind("chunk ", 0) == 0;
        }));
    }
    bool NoStatementLeft() const { return sqlite3_next_stmt(g_database, nullptr) == nullptr; }
};

// What a delivery comes to.
enum class Outcome {
    Run,      // processed: the runtime's reply, 200 (204 when discarded), stored
    Busy,     // 503, no reply, the row as it was
    Empty,    // 204 with the empty response document, the row as it was
    Replayed, // the stored status and reply, the row as it was
};

TEST_F(RequestStore, RepeatedDeliveriesAnswerFromTheStore) {
    struct Case {
        const char* source;
        bool discard;
        const char* stored; // no row, or the stored status ("null" while it runs)
        Outcome outcome;
    };
    const Case cases[] = {
        {"LOCAL", false, nullptr, Outcome::Run},    {"LOCAL", true, nullptr, Outcome::Run},
        {"LOCAL", false, "null", Outcome::Run},     {"LOCAL", true, "null", Outcome::Run},
        {"LOCAL", false, "200", Outcome::Replayed}, {"LOCAL", true, "200", Outcome::Replayed},
        {"LOCAL", false, "500", Outcome::Run},      {"LOCAL", true, "500", Outcome::Run},
        {kHub, false, nullptr, Outcome::Run},       {kHub, true, nullptr, Outcome::Run},
        {kHub, false, "null", Outcome::Busy},       {kHub, true, "null", Outcome::Empty},
        {kHub, false, "200", Outcome::Replayed},    {kHub, true, "200", Outcome::Empty},
        {kHub, false, "500", Outcome::Replayed},    {kHub, true, "500", Outcome::Empty},
        {nullptr, false, nullptr, Outcome::Run},    {nullptr, true, nullptr, Outcome::Run},
        {nullptr, false, "null", Outcome::Busy},    {nullptr, true, "null", Outcome::Empty},
        {nullptr, false, "200", Outcome::Replayed}, {nullptr, true, "200", Outcome::Empty},
        {nullptr, false, "500", Outcome::Replayed}, {nullptr, true, "500", Outcome::Empty},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string guid = "guid-" + std::to_string(++n);
        SCOPED_TRACE(guid + " from " + (c.source ? c.source : "(none)") +
                     (c.discard ? " discarded" : "") + " stored " +
                     (c.stored ? c.stored : "(none)"));
        if (c.stored)
            Stored(guid, c.stored, std::string("<stored-") + c.stored + "/>");
        const std::optional<std::string> before = Row(guid);
        const std::int32_t duplicates = g_duplicate_count;

        std::string reply;
        const int status =
            Process(Request(guid, c.discard ? " discard-response=\"Y\"" : ""), reply, c.source);

        switch (c.outcome) {
        case Outcome::Run:
            EXPECT_EQ(status, c.discard ? 204 : 200);
            EXPECT_EQ(reply.rfind(Echo(c.source), 0), 0u) << reply;
            EXPECT_EQ(Row(guid), std::to_string(status) + "|" + reply);
            break;
        case Outcome::Busy:
            EXPECT_EQ(status, 503);
            EXPECT_EQ(reply, "");
            EXPECT_EQ(Row(guid), before);
            break;
        case Outcome::Empty:
            EXPECT_EQ(status, 204);
            EXPECT_EQ(reply, kEmptyResponse);
            EXPECT_EQ(Row(guid), before);
            break;
        case Outcome::Replayed:
            EXPECT_EQ(status, std::stoi(c.stored));
            EXPECT_EQ(reply, std::string("<stored-") + c.stored + "/>");
            EXPECT_EQ(Row(guid), before);
            break;
        }
        EXPECT_EQ(g_duplicate_count - duplicates, c.stored ? 1 : 0);
    }
    EXPECT_EQ(g_request_count.load(), n);
    EXPECT_TRUE(Errors().empty()) << Errors().front();
    EXPECT_TRUE(Names().empty()) << "no error file for requests that did not fail";
}

TEST_F(RequestStore, AStoredNullResponseReplaysAsAnEmptyReply) {
    Exec("INSERT INTO dx_requests VALUES ('g', datetime('now'), 201, NULL);");
    std::string reply;
    EXPECT_EQ(Process(Request("g"), reply, kHub), 201);
    EXPECT_EQ(reply, "");
}

TEST_F(RequestStore, EightDeliveriesOfOneGuidFromOutsideRunOnce) {
    constexpr int kThreads = 8;
    Pool(0, 0, kThreads);
    std::latch start(kThreads);
    std::atomic<int> done{0};
    std::vector<int> statuses(kThreads, 0);
    std::vector<std::string> replies(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            // The one that runs holds its runtime process until the test lets
            // it go: every other delivery meets a running first one.
            statuses[i] = Process(Request("race", " mode=\"hang\""), replies[i], kHub);
            ++done;
        });
    }
    const bool others_done = WaitUntil([&] { return done == kThreads - 1; }, 30000);
    const bool one_runs = WaitForLog(0, "chunk ", true);
    const std::vector<std::uint32_t> pids = SlotPids();
    const auto busy = std::find_if(pids.begin(), pids.end(), [](std::uint32_t p) { return p; });
    if (busy != pids.end())
        post_runtime_window_message(*busy, platform::WM_CHAR, 'Q', 1);
    for (std::thread& t : threads)
        t.join();
    ASSERT_TRUE(others_done);
    ASSERT_TRUE(one_runs);

    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 503), kThreads - 1);
    EXPECT_EQ(std::count(replies.begin(), replies.end(), "<aborted/>"), 1);
    EXPECT_EQ(std::count(replies.begin(), replies.end(), ""), kThreads - 1);
    EXPECT_EQ(Chunks(), 1) << "exactly one delivery reached a runtime process";
    EXPECT_EQ(std::count_if(pids.begin(), pids.end(), [](std::uint32_t p) { return p; }), 1);
    EXPECT_EQ(Row("race"), "200|<aborted/>");
    EXPECT_EQ(g_request_count.load(), kThreads);
    EXPECT_EQ(g_duplicate_count.load(), kThreads - 1);
    EXPECT_TRUE(events_.empty());
}

TEST_F(RequestStore, ARuntimeThatFailsAUniqueRequestEntersFatalMode) {
    // The runtime ends without a reply: the site's state is in doubt.
    const std::string first = Request("g-1", " mode=\"exit\"");
    std::string reply;
    EXPECT_EQ(Process(first, reply, kHub), 500);
    EXPECT_TRUE(g_fatal_mode);
    EXPECT_EQ(Names(), (std::vector<std::string>{"FATAL", "g-1.FTL"}));
    EXPECT_EQ(Read("g-1.FTL"), first);
    EXPECT_EQ(Read("FATAL"), "");
    EXPECT_EQ(Row("g-1"), "500|");
    ASSERT_EQ(CountEvents(kError, kEntering), 1);
    const auto entering = std::find_if(events_.begin(), events_.end(), [](const RecordedEvent& e) {
        return e.message == kEntering;
    });
    EXPECT_EQ(entering->id, kEventIdFatalMode);

    // A second failure, with the marker already there: no new message, and
    // no failure to create the marker.
    reply.clear();
    EXPECT_EQ(Process(Request("g-2", " mode=\"exit\""), reply, "LOCAL"), 500);
    EXPECT_TRUE(Exists("g-2.FTL"));
    EXPECT_EQ(CountEvents(kError, kEntering), 1);
    for (const std::string& error : Errors())
        EXPECT_EQ(error.find("error file"), std::string::npos) << error;

    // Unique requests from outside are refused without reaching a runtime;
    // the site's own, and requests without a guid, are served.
    const int chunks = Chunks();
    for (const char* source : {kHub, static_cast<const char*>(nullptr)}) {
        reply.clear();
        EXPECT_EQ(Process(Request("g-3"), reply, source), 503);
        EXPECT_EQ(reply, "");
    }
    EXPECT_EQ(Chunks(), chunks);
    EXPECT_EQ(Row("g-3"), std::nullopt);
    reply.clear();
    EXPECT_EQ(Process(Request("g-4"), reply, "LOCAL"), 200);
    reply.clear();
    EXPECT_EQ(Process("<request xmlns=\"urn:skarvel\"/>", reply, kHub), 200);

    // The mode holds while the marker is there, and ends at the next pass of
    // the loop once it is removed.
    events_.clear();
    Pass();
    EXPECT_TRUE(g_fatal_mode);
    EXPECT_TRUE(events_.empty());
    fs::remove(Path("FATAL"));
    Pass();
    EXPECT_FALSE(g_fatal_mode);
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].message, kLeaving);
    EXPECT_EQ(events_[0].type, kInformation);
    EXPECT_EQ(events_[0].id, kEventIdModeLeft);
    Pass();
    EXPECT_EQ(events_.size(), 1u) << "left once";
    reply.clear();
    EXPECT_EQ(Process(Request("g-3"), reply, kHub), 200);
}

TEST_F(RequestStore, TheMarkerSetsTheModeWhoeverMadeIt) {
    // Found at start-up (left by an earlier run), in any case of its name.
    std::ofstream(Path("fatal"));
    check_fatal_mode();
    EXPECT_TRUE(g_fatal_mode);
    check_fatal_mode();
    EXPECT_EQ(CountEvents(kError, kEntering), 1);

    // A request folder that cannot be read tells nothing: the mode stays.
    fs::create_symlink("loop", dir_ / "loop");
    g_request_folder = (dir_ / "loop").string();
    check_fatal_mode();
    EXPECT_TRUE(g_fatal_mode);

    // A missing request folder holds no marker.
    g_request_folder = (dir_ / "missing").string();
    check_fatal_mode();
    EXPECT_FALSE(g_fatal_mode);
    EXPECT_EQ(CountEvents(kInformation, kLeaving), 1);
}

TEST_F(RequestStore, FinishingStoresTheOutcomeAndKeepsFailuresInErrorFiles) {
    struct Case {
        const char* source;
        int status;
        bool sent;
        bool discard;
        const char* row;  // the row afterwards, or null when it is gone
        const char* file; // the error file written, or null
        int answered;     // the status afterwards
    };
    const Case cases[] = {
        {kHub, 200, true, false, "200|reply", nullptr, 200},
        {kHub, 204, true, true, "204|reply", nullptr, 204},
        // Failed before reaching a runtime: forgotten when from outside.
        {kHub, 503, false, false, nullptr, nullptr, 503},
        {nullptr, 400, false, false, nullptr, nullptr, 400},
        {"LOCAL", 503, false, false, "503|reply", nullptr, 503},
        // Refused by the runtime's reply: .ERR, no FATAL mode.
        {kHub, 400, true, false, "400|reply", ".ERR", 400},
        {kHub, 499, true, true, "499|reply", ".ERR", 204},
        {"LOCAL", 400, true, true, "400|reply", ".ERR", 400},
        // Any other failure: .FTL and FATAL mode.
        {kHub, 500, true, true, "500|reply", ".FTL", 204},
        {"LOCAL", 500, true, true, "500|reply", ".FTL", 500},
        {nullptr, 302, true, false, "302|reply", ".FTL", 302},
        {kHub, 199, true, false, "199|reply", ".FTL", 199},
    };
    const std::string text = "<request guid=\"g\">\r\n<body/>\r\n</request>";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " from " + (c.source ? c.source : "(none)") +
                     (c.sent ? " sent" : "") + (c.discard ? " discarded" : ""));
        Exec("DELETE FROM dx_requests;");
        ClearFolder();
        g_fatal_mode = false;
        events_.clear();
        Stored("g", "null", "");

        int status = c.status;
        std::string reply = "reply";
        finish_request_guid("g", status, reply, c.discard, c.source, text.c_str(), c.sent);

        EXPECT_EQ(status, c.answered);
        EXPECT_EQ(reply, status == 204 && c.status != 204 ? kEmptyResponse : "reply");
        EXPECT_EQ(Row("g"), c.row ? std::optional<std::string>(c.row) : std::nullopt);
        const bool fatal = c.file && std::string(c.file) == ".FTL";
        EXPECT_EQ(g_fatal_mode.load(), fatal);
        std::vector<std::string> names;
        if (fatal)
            names.push_back("FATAL");
        if (c.file)
            names.push_back(std::string("g") + c.file);
        EXPECT_EQ(Names(), names);
        if (c.file) {
            EXPECT_EQ(Read(std::string("g") + c.file), text);
        }
        EXPECT_EQ(CountEvents(kError, kEntering), fatal ? 1 : 0);
        EXPECT_TRUE(NoStatementLeft());
    }
}

TEST_F(RequestStore, ARefusedReplyWithDiscardLeavesAnErrFile) {
    // The reply is validated and holds an error element: 400.
    const std::string text = Request("v-1", " discard-response=\"V\" mode=\"error\"");
    std::string reply;
    EXPECT_EQ(Process(text, reply, kHub), 204);
    EXPECT_EQ(reply, kEmptyResponse);
    EXPECT_EQ(Names(), std::vector<std::string>{"v-1.ERR"});
    EXPECT_EQ(Read("v-1.ERR"), text);
    EXPECT_FALSE(g_fatal_mode);
    EXPECT_EQ(Row("v-1").value_or("").rfind("400|<response", 0), 0u);
    // A repeat from outside is not run again.
    reply.clear();
    EXPECT_EQ(Process(text, reply, kHub), 204);
    EXPECT_EQ(reply, kEmptyResponse);
    EXPECT_EQ(Chunks(), 1);
}

TEST_F(RequestStore, GuidsThatAreNoPlainFileNameNameNoFile) {
    for (const char* guid : {"a\\b", "..", "", ".", "x/y", "c:d"}) {
        SCOPED_TRACE(std::string("guid \"") + guid + "\"");
        EXPECT_FALSE(guid_names_file(guid));
        ClearFolder();
        std::string reply;
        EXPECT_EQ(Process(Request(guid, " mode=\"exit\""), reply, "LOCAL"), 500);
        EXPECT_EQ(Names(), std::vector<std::string>{"FATAL"});
        EXPECT_EQ(Row(guid), "500|");
    }
    for (const char* guid : {"a.b", "...", " x", "{6F9619FF-8B86-D011-B42D-00C04FC964FF}"})
        EXPECT_TRUE(guid_names_file(guid)) << guid;
}

TEST_F(RequestStore, ErrorFilesAreWrittenWholeAndNeverThroughALink) {
    const std::string victim = (dir_ / "victim").string();
    std::ofstream(victim) << "keep";
    fs::create_symlink(victim, Path("g.FTL"));
    fs::create_symlink(victim, Path("g.FTL.part"));
    fs::create_symlink(victim, Path("FATAL.part"));
    int status = 500;
    std::string reply;
    finish_request_guid("g", status, reply, false, "LOCAL", "<request/>", true);
    EXPECT_EQ(Names(), (std::vector<std::string>{"FATAL", "g.FTL"}));
    EXPECT_FALSE(fs::is_symlink(Path("g.FTL")));
    EXPECT_EQ(Read("g.FTL"), "<request/>");
    EXPECT_EQ(Read("FATAL"), "");
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");

    // A marker that cannot be made, and an error file that cannot be written,
    // are logged with their paths; the answer stays.
    ClearFolder();
    fs::create_directory(Path("FATAL.part"));
    fs::create_directory(Path("h.FTL"));
    g_fatal_mode = false;
    status = 500;
    finish_request_guid("h", status, reply, false, "LOCAL", "<request/>", true);
    EXPECT_EQ(status, 500);
    EXPECT_TRUE(g_fatal_mode);
    EXPECT_TRUE(
        HasEventStarting(kError, "Could not create error file " + Path("FATAL") + " with error "));
    EXPECT_TRUE(HasEvent(kError, "Could not create error file " + Path("h.FTL") + " with error 5"));
}

TEST_F(RequestStore, WithoutADatabaseUniqueRequestsAreRefused) {
    close_daemon_database();
    std::string reply;
    EXPECT_EQ(Process(Request("a&#10;b"), reply, "LOCAL"), 500);
    EXPECT_EQ(reply, "");
    EXPECT_EQ(Chunks(), 0);
    EXPECT_EQ(Errors(), std::vector<std::string>{"Failed to record guid \"a\\nb\": no database"});

    // A request in hand when the database went still leaves its error file.
    events_.clear();
    int status = 500;
    finish_request_guid("g", status, reply, false, kHub, "<request/>", true);
    EXPECT_EQ(Errors(),
              (std::vector<std::string>{"Failed to update guid \"g\": no database", kEntering}));
    EXPECT_EQ(Names(), (std::vector<std::string>{"FATAL", "g.FTL"}));
}

TEST_F(RequestStore, DatabaseFailuresAreLoggedByStep) {
    // Texts longer than SQLite's length limit (set just above the statements'
    // own length) cannot be bound.
    const std::string long_guid(120, 'g');
    struct Case {
        const char* name;
        const char* setup; // SQL run first
        int length_limit;  // SQLITE_LIMIT_LENGTH, or 0 to leave it
        std::string guid;
        std::string record; // the error logged by record_request_guid
        std::string finish; // the error logged by finish_request_guid (an update), or ""
    };
    const Case cases[] = {
        {"no table", "DROP TABLE dx_requests;", 0, "g",
         "Failed to record guid \"g\" (prepare) with error 1: no such table: dx_requests",
         "Failed to update guid \"g\" (prepare) with error 1: no such table: dx_requests"},
        {"guid too long", "", 100, long_guid,
         "Failed to record guid \"" + long_guid + "\" (bind) with error 18: string or blob too big",
         "Failed to update guid \"" + long_guid +
             "\" (bind) with error 18: string or blob too big"},
        {"read only", "PRAGMA query_only = 1;", 0, "g",
         "Failed to record guid \"g\" (step) with error 8: attempt to write a readonly database",
         "Failed to update guid \"g\" (step) with error 8: attempt to write a readonly database"},
        // The insert is refused as a repeat, but no row is there to answer.
        {"row gone",
         "CREATE TRIGGER refuse BEFORE INSERT ON dx_requests BEGIN SELECT RAISE(ABORT, "
         "'refused'); END;",
         0, "g", "Failed to fetch guid \"g\" (step) with error 101: no more rows available", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        close_daemon_database();
        fs::remove(dir_ / kDaemonDatabaseName);
        open_daemon_database(5);
        create_request_store();
        Exec(c.setup);
        if (c.length_limit)
            sqlite3_limit(g_database, SQLITE_LIMIT_LENGTH, c.length_limit);
        events_.clear();

        int status = 200;
        std::string reply;
        EXPECT_TRUE(record_request_guid(c.guid, status, reply, false, kHub));
        EXPECT_EQ(status, 500);
        EXPECT_EQ(StoreErrors(), std::vector<std::string>{c.record});
        EXPECT_TRUE(NoStatementLeft());

        events_.clear();
        status = 200;
        reply = "r";
        finish_request_guid(c.guid, status, reply, false, kHub, "<request/>", true);
        EXPECT_EQ(status, 200) << "a failed update changes no status";
        const std::vector<std::string> finish_errors =
            c.finish.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.finish};
        EXPECT_EQ(StoreErrors(), finish_errors);
        EXPECT_TRUE(NoStatementLeft());
    }

    // The delete of a request that never reached a runtime.
    Exec("DROP TRIGGER refuse;");
    Exec("DROP TABLE dx_requests;");
    events_.clear();
    int status = 503;
    std::string reply;
    finish_request_guid("g", status, reply, false, kHub, "<request/>", false);
    EXPECT_EQ(Errors(), std::vector<std::string>{
                            "Failed to delete guid \"g\" (prepare) with error 1: no such table: "
                            "dx_requests"});
}

TEST_F(RequestStore, AnOutsideRequestThatReachedNoRuntimeRunsOnItsNextDelivery) {
    g_shutdown_mode = true; // no runtime process to be had
    std::string reply;
    EXPECT_EQ(Process(Request("late"), reply, kHub), 503);
    EXPECT_EQ(Row("late"), std::nullopt);
    g_shutdown_mode = false;
    EXPECT_EQ(Process(Request("late"), reply, kHub), 200);
    EXPECT_EQ(Row("late"), "200|" + reply);
    EXPECT_EQ(g_duplicate_count.load(), 0);
    EXPECT_FALSE(g_fatal_mode);
    EXPECT_TRUE(Names().empty());
}

} // namespace
