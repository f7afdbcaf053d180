// The update server of the built program (`Dorvex -d`) with curl as the
// installer, and with the real ORVS installed by `orvs -i` in the same
// temporary state folder: the installer's whole round of status, start and
// stop, the start-up settings, and Ctrl-C with a connection still open.
#include "support/dorvex_copy.h"
#include "support/free_port.h"
#include "support/http_test_client.h"

#include "platform/service_manager.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;

const char kAgent[] = "Zdayzfvj Rgfwxkjvv";
const char kStarted[] = "Veltrane Daemon Server 2.33.0.62179 started.\n";
const char kStopped[] = "Veltrane Daemon Server 2.33.0.62179 stopped.\n";

class UpdateServerProgram : public DorvexCopy {
protected:
    void SetUp() override {
        DorvexCopy::SetUp();
        update_port_ = FreePort();
        ASSERT_NE(update_port_, 0);
        url_ = "http://127.0.0.1:" + std::to_string(update_port_);
    }
    void TearDown() override {
        // An ORVS that a failed test left running.
        platform::ServiceManager manager(root_.path());
        platform::ServiceStatus status;
        pid_t pid = 0;
        if (manager.Query("ORVS", status, &pid) == 0 && pid > 0)
            ::kill(pid, SIGKILL);
        DorvexCopy::TearDown();
    }

    // Dorvex.ini with the update port and these further [Server] lines.
    void WriteServerIni(const std::string& lines = "") {
        WriteIni("[Server]\r\nPort=" + std::to_string(TestDaemonPort()) + "\r\n" + kClosedHubLines +
                 lines +
                 "UpdatePort=" + std::to_string(update_port_) + "\r\n");
    }
    // Starts `Dorvex -d` and waits until it serves.
    void StartDaemon(ChildProcess& daemon, const std::vector<std::string>& env = {}) {
        ASSERT_TRUE(daemon.Start({program_, "-d"}, env));
        ASSERT_TRUE(daemon.WaitForOutput(kStarted, 30000)) << daemon.output();
    }
    // Ctrl-C, and the daemon's clean end.
    static void StopDaemon(ChildProcess& daemon) {
        daemon.Signal(SIGINT);
        EXPECT_EQ(daemon.Wait(30000), 0) << daemon.output();
        EXPECT_NE(daemon.output().find(kStopped), std::string::npos) << daemon.output();
    }

    // Runs curl silently with these arguments; its output (with -i, the reply
    // heads and bodies) and exit code.
    int Curl(const std::vector<std::string>& args, std::string* out) {
        std::vector<std::string> argv = {"curl", "-s", "-S", "--max-time", "20"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv[0] = "/usr/bin/curl";
        return RunProgram(argv, out);
    }
    // The status line of one curl request as the installer.
    std::string InstallerStatusLine(const std::string& target,
                                    const std::vector<std::string>& more) {
        std::vector<std::string> args = {"-i", "-X", "POST", "-A", kAgent};
        args.insert(args.end(), more.begin(), more.end());
        args.push_back(url_ + target);
        std::string out;
        if (Curl(args, &out) != 0)
            return "curl failed: " + out;
        return out.substr(0, out.find("\r\n"));
    }
    std::string Jar() const { return (dir_ / "cookies.txt").string(); }
    // POST /prepare as the installer; the session id, the cookie kept in the jar.
    std::string Prepare() {
        std::string out;
        if (Curl({"-i", "-X", "POST", "-A", kAgent, "-c", Jar(), url_ + "/prepare"}, &out) != 0)
            return {};
        const std::string field = "Set-Cookie: session_id=";
        const std::size_t at = out.find(field);
        return at == std::string::npos ? std::string() : out.substr(at + field.size(), 32);
    }

    std::uint16_t update_port_ = 0;
    std::string url_;
};

TEST_F(UpdateServerProgram, CurlAsTheInstaller) {
    WriteServerIni();
    ChildProcess daemon;
    StartDaemon(daemon);
    EXPECT_NE(daemon.output().find("Update server listening on port " +
                                   std::to_string(update_port_) + "\n" + kStarted),
              std::string::npos)
        << daemon.output();

    // Before any /prepare no cookie is accepted.
    EXPECT_EQ(InstallerStatusLine("/orvs/status", {"-b", "session_id=" + std::string(32, 'x')}),
              "HTTP/1.1 403 Forbidden");

    std::string out;
    ASSERT_EQ(Curl({"-i", "-A", kAgent, url_ + "/prepare"}, &out), 0);
    EXPECT_EQ(out.substr(0, out.find("\r\n")), "HTTP/1.1 405 Method Not Allowed");
    ASSERT_EQ(Curl({"-i", "-X", "POST", url_ + "/prepare"}, &out), 0); // curl's own agent
    EXPECT_EQ(out.substr(0, out.find("\r\n")), "HTTP/1.1 401 Unauthorized");
    ASSERT_EQ(Curl({"-i", "-X", "POST", "-H", "User-Agent:", url_ + "/prepare"}, &out), 0);
    EXPECT_EQ(out.substr(0, out.find("\r\n")), "HTTP/1.1 401 Unauthorized");

    ASSERT_EQ(Curl({"-i", "-X", "POST", "-A", kAgent, url_ + "/prepare"}, &out), 0);
    const std::string field = "Set-Cookie: session_id=";
    const std::size_t at = out.find(field);
    ASSERT_NE(at, std::string::npos) << out;
    const std::string old_id = out.substr(at + field.size(), 32);
    EXPECT_EQ(
        old_id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890"),
        std::string::npos);
    EXPECT_EQ(out.substr(at + field.size() + 32, 2), "\r\n") << "32 characters";
    EXPECT_EQ(out.substr(0, out.find("\r\n")), "HTTP/1.1 200 OK");
    EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4),
              "{\"session_id\":\"" + old_id + "\",\"arch\":\"32-bit\",\"os\":\"win32\"}\n");

    const std::string id = Prepare();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(InstallerStatusLine("/orvs/status", {"-b", "session_id=" + old_id}),
              "HTTP/1.1 403 Forbidden");
    // The current cookie among others passes; ORVS is not installed here.
    EXPECT_EQ(InstallerStatusLine("/orvs/status", {"-b", "theme=dark; session_id=" + id + "; x=1"}),
              "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(InstallerStatusLine("/orvs/status", {"-b", Jar()}),
              "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(InstallerStatusLine("/nowhere", {"-b", Jar()}), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(InstallerStatusLine("/orvs/status?now", {"-b", Jar()}),
              "HTTP/1.1 503 Service Unavailable"); // the service is opened first
    ASSERT_TRUE(daemon.WaitForOutput("Failed to connect to the ORVS service: 1060\n", 10000));

    // Two requests with one curl: kept alive over HTTP/1.1, one connection
    // each over HTTP/1.0.
    struct Case {
        std::string version;
        std::string connects;
    };
    for (const Case& c : {Case{"--http1.1", "1 0 "}, Case{"--http1.0", "1 1 "}}) {
        SCOPED_TRACE(c.version);
        ASSERT_EQ(Curl({c.version, "-o", "/dev/null", "-o", "/dev/null", "-X", "POST", "-A", kAgent,
                        "-w", "%{num_connects} ", url_ + "/nowhere", url_ + "/nowhere"},
                       &out),
                  0);
        EXPECT_EQ(out, c.connects);
    }
    StopDaemon(daemon);
}

TEST_F(UpdateServerProgram, InstallerStopsAndStartsTheRealOrvs) {
    // ORVS and its orv.ini in the temporary state folder; the daemon passes
    // ORV_CONFIG on to the service it starts.
    const std::string folder = fs::canonical(root_.path()).string() + "/srv";
    fs::create_directories(folder + "/db");
    const std::uint16_t orvs_port = FreePort();
    std::ofstream(folder + "/orv.ini")
        << "[server]\r\ndatabasepath=" << folder << "/db\r\nport=" << orvs_port
        << "\r\nlogfile=" << folder << "/orvs.log\r\nerrorlogfile=" << folder
        << "/orvs_err.log\r\n";
    const std::vector<std::string> env = {"ORV_CONFIG=" + folder + "/orv.ini"};
    std::string out;
    ASSERT_EQ(RunProgram({MEROVANE_ORVS, "-i"}, &out, env), 0) << out;

    WriteServerIni();
    ChildProcess daemon;
    StartDaemon(daemon, env);
    ASSERT_EQ(Prepare().size(), 32u);
    const auto svcctl_query = [&] {
        std::string text;
        RunProgram({MEROVANE_SVCCTL, "query", "ORVS"}, &text);
        return text;
    };
    const auto state_is = [&](const std::string& state) {
        return WaitUntil([&] { return svcctl_query().rfind("ORVS " + state + " ", 0) == 0; },
                         30000);
    };

    EXPECT_EQ(InstallerStatusLine("/orvs/status", {"-b", Jar()}), "HTTP/1.1 504 Gateway Timeout");
    EXPECT_EQ(InstallerStatusLine("/orvs/start", {"-b", Jar()}), "HTTP/1.1 200 OK");
    EXPECT_TRUE(state_is("RUNNING")) << svcctl_query();
    EXPECT_TRUE(WaitUntil([&] { return HttpTestClient(orvs_port).Connected(); }, 30000));
    EXPECT_EQ(InstallerStatusLine("/orvs/status", {"-b", Jar()}), "HTTP/1.1 200 OK");

    EXPECT_EQ(InstallerStatusLine("/orvs/stop", {"-b", Jar()}), "HTTP/1.1 200 OK");
    EXPECT_TRUE(state_is("STOPPED")) << svcctl_query();
    EXPECT_EQ(InstallerStatusLine("/orvs/status", {"-b", Jar()}), "HTTP/1.1 504 Gateway Timeout");
    // Stopping a stopped service fails.
    EXPECT_EQ(InstallerStatusLine("/orvs/stop", {"-b", Jar()}), "HTTP/1.1 504 Gateway Timeout");
    EXPECT_TRUE(daemon.WaitForOutput("Failed to stop the ORVS service: 1062\n", 10000));

    ASSERT_EQ(RunProgram({MEROVANE_ORVS, "-u"}, &out, env), 0) << out;
    EXPECT_EQ(InstallerStatusLine("/orvs/status", {"-b", Jar()}),
              "HTTP/1.1 503 Service Unavailable");
    EXPECT_TRUE(daemon.WaitForOutput("Failed to connect to the ORVS service: 1060\n", 10000));
    StopDaemon(daemon);

    // The daemon's own lines for one request, in order.
    const std::string log = daemon.output();
    std::size_t at = 0;
    for (const char* line : {" ORVS Request\n", " Querying ORVS\n", " ORVS Request\n",
                             " Starting ORVS\n", " ORVS Request\n", " Stopping ORVS\n"}) {
        at = log.find(line, at);
        EXPECT_NE(at, std::string::npos) << line << log;
    }
}

// The TCP ports the process listens on.
std::set<std::uint16_t> ListeningPorts(pid_t pid) {
    std::set<std::string> sockets;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code ec;
        const std::string target = fs::read_symlink(entry.path(), ec).string();
        if (target.rfind("socket:[", 0) == 0)
            sockets.insert(target.substr(8, target.size() - 9));
    }
    std::set<std::uint16_t> ports;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            if (state == "0A" && sockets.count(inode))
                ports.insert(static_cast<std::uint16_t>(
                    std::stoul(local.substr(local.find(':') + 1), nullptr, 16)));
        }
    }
    return ports;
}

TEST_F(UpdateServerProgram, StartUpSettingsLeaveTheDaemonRunning) {
    const TakenPort taken; // something else listens there
    ASSERT_NE(taken.port(), 0);

    struct Case {
        std::string lines;
        std::string line; // logged before "started."
        bool listens;
    };
    const Case cases[] = {
        {"UpdatePort=80\r\n",
         "[CUpdate] startup error: Server.UpdatePort is invalid. Must be between 1024 and 65535.",
         false},
        {"UpdatePort=70000\r\n",
         "[CUpdate] startup error: Server.UpdatePort is invalid. Must be between 1024 and 65535.",
         false},
        {"UpdatePort=" + std::to_string(taken.port()) + "\r\n",
         "[CUpdate] startup error: bind: Address already in use", false},
        {"NoUpdates=1\r\n", "Updates are disabled in the configuration file", false},
        {"", "Update server listening on port " + std::to_string(update_port_), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        WriteServerIni(c.lines);
        ChildProcess daemon;
        StartDaemon(daemon);
        EXPECT_NE(daemon.output().find(c.line + "\n" + kStarted), std::string::npos)
            << daemon.output();
        // Nothing but the listener's own port, and the update port when it serves.
        std::set<std::uint16_t> expected;
        if (c.listens)
            expected.insert(update_port_);
        std::set<std::uint16_t> ports = ListeningPorts(daemon.pid());
        ports.erase(TestDaemonPort());
        EXPECT_EQ(ports, expected);
        StopDaemon(daemon);
    }
}

TEST_F(UpdateServerProgram, CtrlCWithAnIdleKeepAliveConnectionEndsPromptly) {
    WriteServerIni();
    ChildProcess daemon;
    StartDaemon(daemon);
    HttpTestClient client(update_port_);
    HttpReply reply;
    ASSERT_TRUE(client.Exchange(
        HttpRequest("POST", "/prepare", {std::string("User-Agent: ") + kAgent}), reply));
    EXPECT_EQ(reply.status, 200);
    const std::string closed =
        "[CUpdate] [::ffff:127.0.0.1]:" + std::to_string(client.LocalPort()) +
        " connection closed\n";

    // The connection would be kept for 30 seconds; the stop closes it first
    // and the daemon ends well before that.
    daemon.Signal(SIGINT);
    EXPECT_EQ(daemon.Wait(20000), 0) << daemon.output();
    const std::string& log = daemon.output();
    const std::size_t closed_at = log.find(closed);
    ASSERT_NE(closed_at, std::string::npos) << log;
    EXPECT_LT(closed_at, log.find(kStopped)) << log;
    EXPECT_TRUE(client.WaitClosed(1000));
}

} // namespace
