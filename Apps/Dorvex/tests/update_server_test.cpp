// The update server in the test process over real loopback connections: the
// order of the request checks, the /prepare reply, the session cookie,
// keep-alive, read errors, many connections at once, the stop with open
// connections, and the settings.
#include "support/update_server_env.h"

#include "event_log.h"
#include "update_server.h"
#include "update_session_id.h"

#include "support/free_port.h"

#include <boost/asio/io_context.hpp>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <set>

namespace {

// Kept without line ends, because StatusHead and the /prepare test join it into whole heads that
// are compared as exact text. Field order and spacing count in those comparisons too.
const std::string kServerField = "Server: Veltrane Daemon Server/2.33.0.62179";

// The whole head of a reply that carries only a status.
std::string StatusHead(const std::string& version, int status, const std::string& reason,
                       const std::string& connection = "") {
    // The body of such a reply is the reason phrase itself, so Content-Length is its length: "Not
    // Found" gives 9. A Connection field, when there is one, stands between Content-Type and
    // Content-Length, and the text ends without a line end.
    return version + " " + std::to_string(status) + " " + reason + "\r\n" + kServerField +
           "\r\nContent-Type: text/html\r\n" +
           (connection.empty() ? "" : "Connection: " + connection + "\r\n") +
           "Content-Length: " + std::to_string(reason.size());
}

TEST_F(UpdateServerTest, PrepareGivesANewIdAsCookieAndInCompactJson) {
    ASSERT_TRUE(StartServer());
    HttpTestClient client(port_);
    ASSERT_TRUE(client.Connected());
    std::set<std::string> ids;
    for (int i = 0; i < 2; ++i) { // each /prepare replaces the id
        HttpReply reply;
        ASSERT_TRUE(client.Exchange(InstallerPost("/prepare"), reply));
        // "session_id=" is 11 characters long, so what remains is the bare id.
        const std::string id = reply.Field("Set-Cookie").substr(11);
        ASSERT_EQ(id.size(), 32u) << reply.head;
        EXPECT_EQ(id.find_first_not_of(kSessionIdAlphabet), std::string::npos) << id;
        // The length 79 is made up of 15 characters up to the opening quote of the id, 32 for the
        // id, 31 from its closing quote to the closing brace, and the line feed.
        EXPECT_EQ(reply.head, "HTTP/1.1 200 OK\r\n" + kServerField +
                                  "\r\nContent-Type: application/json\r\n"
                                  "Set-Cookie: session_id=" +
                                  id + "\r\nContent-Length: 79");
        EXPECT_EQ(reply.body,
                  "{\"session_id\":\"" + id + "\",\"arch\":\"32-bit\",\"os\":\"win32\"}\n");
        ids.insert(id);
    }
    // The set would fold two equal ids into one, so a size of 2 proves that the second /prepare
    // made a new id.
    EXPECT_EQ(ids.size(), 2u);

    // A client that closes after its replies leaves only the closing line.
    const std::string remote = Remote(client);
    client.Close();
    // The server logs the close in its own time after the client has gone. Without this wait the
    // exact comparison below could run before the last line is there.
    ASSERT_TRUE(WaitForMessage("[CUpdate] " + remote + " connection closed"));
    // Comparing the whole list also proves what is absent: a close between two requests logs no
    // read error, and the second request on the connection logs no second accept.
    EXPECT_EQ(Messages(), (std::vector<std::string>{
                              "Update server listening on port " + std::to_string(port_),
                              "[CUpdate] " + remote + " accepted connection",
                              "[CUpdate] " + remote + " Preparing for update",
                              "[CUpdate] " + remote + " Preparing for update",
                              "[CUpdate] " + remote + " connection closed",
                          }));
    for (const RecordedEvent& event : Events())
        EXPECT_EQ(event.type, kEventInformation) << event.message;
}

TEST_F(UpdateServerTest, UserAgentThenMethodThenTargetAreChecked) {
    ASSERT_TRUE(StartServer());
    struct Case {
        std::string request;
        int status;
        std::string reason;
    };
    const std::string agent = kInstallerAgent;
    // GET /nowhere without an agent breaks all the rules at once and gets 401, so the agent is
    // checked first. The agent must match in full and in case, as must the target: a query such as
    // ?now already makes it 404. The last row passes all three checks and then fails for want of a
    // session.
    const Case cases[] = {
        {HttpRequest("GET", "/prepare", {agent}), 405, "Method Not Allowed"},
        {HttpRequest("PUT", "/orvs/status", {agent}), 405, "Method Not Allowed"},
        {HttpRequest("POST", "/prepare"), 401, "Unauthorized"},
        {HttpRequest("POST", "/prepare", {"User-Agent: zdayzfvj rgfwxkjvv"}), 401, "Unauthorized"},
        {HttpRequest("POST", "/prepare", {"User-Agent: Zdayzfvj Rgfwxkjvv/2"}), 401,
         "Unauthorized"},
        {HttpRequest("GET", "/nowhere"), 401, "Unauthorized"},
        {HttpRequest("POST", "/PREPARE", {agent}), 404, "Not Found"},
        {HttpRequest("POST", "/prepare?now", {agent}), 404, "Not Found"},
        {HttpRequest("POST", "/ORVS/status", {agent}), 404, "Not Found"},
        {HttpRequest("POST", "/nowhere", {agent}), 404, "Not Found"},
        {HttpRequest("POST", "/orvs/status", {agent}), 403, "Forbidden"}, // no /prepare yet
    };
    // All on one connection: every reply keeps it alive.
    HttpTestClient client(port_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        HttpReply reply;
        // An assertion that ends the test, since the later cases need this same connection and
        // would fail for no reason of their own.
        ASSERT_TRUE(client.Exchange(c.request, reply));
        EXPECT_EQ(reply.head, StatusHead("HTTP/1.1", c.status, c.reason));
        EXPECT_EQ(reply.body, c.reason);
    }
}

TEST_F(UpdateServerTest, OnlyTheCookieOfTheLatestPrepareIsAccepted) {
    ASSERT_TRUE(StartServer());
    HttpTestClient client(port_);
    HttpReply reply;
    // The cookie has the right form and length, but no /prepare has run on this server yet, so
    // there is no id it could match.
    ASSERT_TRUE(client.Exchange(InstallerPost("/orvs/status", "session_id=" + std::string(32, 'a')),
                                reply));
    EXPECT_EQ(reply.status, 403);

    const std::string old_id = Prepare();
    const std::string id = Prepare();
    ASSERT_EQ(id.size(), 32u);
    // With equal ids the row for the old cookie below would be accepted and fail for the wrong
    // reason.
    ASSERT_NE(id, old_id);
    struct Case {
        std::string cookie;
        int status; // 503: accepted (the service is not installed)
    };
    // The value must be the whole id: one letter more or one character less is refused. The cookie
    // name is matched with its case, and other cookies before or after it do no harm.
    const Case cases[] = {
        {"session_id=" + id, 503},
        {"theme=dark; session_id=" + id + "; lang=en", 503},
        {"session_id=" + old_id, 403},
        {"session_id=" + id + "x", 403},
        {"session_id=" + id.substr(0, 31), 403},
        {"SESSION_ID=" + id, 403},
        {"session_id=stale; session_id=" + id, 403}, // the first one counts
        {"", 403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cookie);
        ASSERT_TRUE(client.Exchange(InstallerPost("/orvs/status", c.cookie), reply));
        EXPECT_EQ(reply.status, c.status);
    }
    ASSERT_TRUE(client.Exchange(InstallerPost("/orvs/status", "session_id=" + id), reply));
    EXPECT_EQ(reply.head, StatusHead("HTTP/1.1", 503, "Service Unavailable"));
    EXPECT_EQ(reply.body, "Service Unavailable");
    const std::vector<std::string> messages = Messages();
    // These two lines show that the 503 comes from the attempt to reach the service, after the
    // cookie was accepted, and not from an earlier check.
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "[CUpdate] " + Remote(client) + " ORVS Request"),
              messages.end());
    EXPECT_NE(
        std::find(messages.begin(), messages.end(), "Failed to connect to the ORVS service: 1060"),
        messages.end());
}

TEST_F(UpdateServerTest, KeepAliveFollowsTheRequest) {
    ASSERT_TRUE(StartServer());
    struct Case {
        std::string version;
        std::vector<std::string> fields;
        std::string connection; // in the reply
        bool stays_open;
    };
    // HTTP/1.1 keeps the connection by default and HTTP/1.0 closes it. The reply names a
    // Connection field just in the rows where the request asked for something other than that
    // default.
    const Case cases[] = {
        {"HTTP/1.1", {}, "", true},
        {"HTTP/1.1", {"Connection: close"}, "close", false},
        {"HTTP/1.0", {}, "", false},
        {"HTTP/1.0", {"Connection: keep-alive"}, "keep-alive", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version + " " + (c.fields.empty() ? "" : c.fields[0]));
        std::vector<std::string> fields = c.fields;
        // Without the agent the request would get 401 instead of the 404 expected below.
        fields.push_back(kInstallerAgent);
        HttpTestClient client(port_);
        HttpReply reply;
        ASSERT_TRUE(client.Exchange(HttpRequest("POST", "/nowhere", fields, c.version), reply));
        EXPECT_EQ(reply.head, StatusHead(c.version, 404, "Not Found", c.connection));
        if (c.stays_open) {
            // A second exchange on the same connection is the proof that it stayed open.
            ASSERT_TRUE(client.Exchange(HttpRequest("POST", "/nowhere", fields, c.version), reply));
            EXPECT_EQ(reply.status, 404);
        } else {
            EXPECT_TRUE(client.WaitClosed());
            EXPECT_TRUE(WaitForMessage("[CUpdate] " + Remote(client) + " connection closed"));
        }
    }
}

TEST_F(UpdateServerTest, UnreadableRequestsAreLoggedAndTheConnectionCloses) {
    ASSERT_TRUE(StartServer());
    struct Case {
        std::string bytes;
        std::string error;
    };
    // Each row stops the reader at a different point: in the request line, in a header made too
    // long by 9000 filler bytes, and in a body that promises 5 bytes and delivers 2.
    const Case cases[] = {
        {"POST /prepare SPDY/3\r\n\r\n", "bad version"},
        {"POST /prepare HTTP/1.1\r\nX-Filler: " + std::string(9000, 'x') + "\r\n\r\n",
         "header limit exceeded"},
        {"POST /prepare HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", "partial message"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        HttpTestClient client(port_);
        ASSERT_TRUE(client.Send(c.bytes));
        const std::string remote = Remote(client);
        // The server finds the first two errors by itself and closes. In the third it still waits
        // for three bytes, so the end has to come from the client.
        if (c.error == "partial message")
            client.Close(); // the peer goes before the body is whole
        else
            EXPECT_TRUE(client.WaitClosed());
        EXPECT_TRUE(WaitForMessage("[CUpdate] " + remote + " connection closed"));
        bool warned = false;
        // Events of the earlier cases are still in the list, so the line is picked by its remote
        // address and error text. Its type must then be a warning, unlike the events of a normal
        // close.
        for (const RecordedEvent& event : Events())
            if (event.message == "[CUpdate] " + remote + " socket read error: " + c.error)
                warned = event.type == kEventWarning;
        EXPECT_TRUE(warned);
    }
}

TEST_F(UpdateServerTest, TwoHundredConnectionsAtOnceAreAllAnswered) {
    ASSERT_TRUE(StartServer());
    constexpr int kConnections = 200;
    std::vector<std::unique_ptr<HttpTestClient>> clients;
    for (int i = 0; i < kConnections; ++i) {
        clients.push_back(std::make_unique<HttpTestClient>(port_));
        ASSERT_TRUE(clients.back()->Connected()) << i;
    }
    // All requests go out before the first reply is read, so the 200 connections are open together
    // and the server cannot work them off one client at a time.
    for (auto& client : clients)
        ASSERT_TRUE(client->Send(InstallerPost("/prepare")));
    std::set<std::string> cookies;
    for (auto& client : clients) {
        HttpReply reply;
        ASSERT_TRUE(client->Read(reply));
        EXPECT_EQ(reply.status, 200);
        cookies.insert(reply.Field("Set-Cookie"));
    }
    // Equal cookies would fold together in the set, so 200 entries mean that no id was given
    // twice, even with requests arriving together.
    EXPECT_EQ(cookies.size(), static_cast<std::size_t>(kConnections));
}

TEST_F(UpdateServerTest, StopClosesOpenConnectionsAndWaitsForThem) {
    ASSERT_TRUE(StartServer());
    HttpTestClient idle(port_);
    HttpReply reply;
    ASSERT_TRUE(idle.Exchange(InstallerPost("/prepare"), reply)); // kept alive, now idle
    HttpTestClient silent(port_);                                 // sent nothing yet
    // A client counts as connected once the system has completed the handshake, which can be
    // before the server accepts. Without this wait the stop could come first, and there would be
    // no connection of the server's to close.
    ASSERT_TRUE(WaitForMessage("[CUpdate] " + Remote(silent) + " accepted connection"));

    StopServer();
    // Read straight after the stop with no waiting, on purpose: both closing lines must be there
    // already, which shows that the stop returns after the connections have ended.
    const std::vector<std::string> messages = Messages();
    for (const HttpTestClient* client : {&idle, &silent}) {
        EXPECT_NE(std::find(messages.begin(), messages.end(),
                            "[CUpdate] " + Remote(*client) + " connection closed"),
                  messages.end());
    }
    EXPECT_TRUE(idle.WaitClosed());
    EXPECT_TRUE(silent.WaitClosed());
    HttpTestClient refused(port_);
    // The listening socket is gone as well, so a new client finds nobody on the port.
    EXPECT_FALSE(refused.Connected());
    for (const RecordedEvent& event : Events())
        EXPECT_EQ(event.type, kEventInformation) << event.message;
}

TEST_F(UpdateServerTest, AStopAmidRepliesEndsEveryConnectionQuietly) {
    // Replies just written, and requests not yet answered, when the stop comes:
    // whatever completes after the stop's close is dropped without a warning.
    ASSERT_TRUE(StartServer());
    std::vector<std::unique_ptr<HttpTestClient>> clients;
    for (int i = 0; i < 40; ++i) {
        clients.push_back(std::make_unique<HttpTestClient>(port_));
        ASSERT_TRUE(clients.back()->Send(InstallerPost("/nowhere")));
    }
    // The even clients take their reply, so those connections are idle or just finishing a write.
    // The odd ones may be at any stage when the stop comes.
    for (int i = 0; i < 40; i += 2) {
        HttpReply reply;
        ASSERT_TRUE(clients[i]->Read(reply));
    }
    StopServer();
    for (const auto& client : clients) {
        HttpReply reply;
        // The result is ignored because an odd client may or may not have been answered. Reading
        // takes a reply out of the way before the wait for the close.
        client->Read(reply, 0); // a reply that came before the close
        EXPECT_TRUE(client->WaitClosed());
    }
    for (const RecordedEvent& event : Events())
        EXPECT_EQ(event.type, kEventInformation) << event.message;
}

TEST_F(UpdateServerTest, ReleasedAfterTheIoContextStoppedWithoutThreads) {
    // Start-up can end before any network thread ran: the release then closes
    // everything on the releasing thread.
    const std::string ini = WriteIni("[Server]\r\nUpdatePort=" + std::to_string(port_) + "\r\n");
    // A context of the test's own that nobody runs, so no handler of the server, the accept
    // included, is ever called.
    boost::asio::io_context io;
    auto server = start_update_server(io, ini);
    HttpTestClient waiting(port_); // in the backlog, never accepted
    ASSERT_TRUE(waiting.Connected());
    // The order matters: the release has to find the context already stopped. A release that
    // waited for handlers to finish would then hang, as none can run.
    io.stop();
    server.reset();
    EXPECT_TRUE(waiting.WaitClosed());
}

// Start-up settings: what is logged, and whether the server then listens.
TEST_F(UpdateServerTest, SettingsDecideWhetherAndWhereItListens) {
    const TakenPort taken; // something else listens there
    ASSERT_NE(taken.port(), 0);
    const std::string range = "[CUpdate] startup error: Server.UpdatePort is invalid. Must be "
                              "between 1024 and 65535.";
    struct Case {
        std::string lines;
        bool starts;
        std::string message; // the one event of the start-up
        std::uint16_t port;  // that listens afterwards; 0 none
    };
    const std::uint16_t port = port_;
    // 1023 is the last port below the range. 70000 would become 4464, a valid port, if it were cut
    // to 16 bits before the check. With NoUpdates=1 the bad port 80 is not reported, so that
    // setting is looked at first, while the value 2 does not disable anything. A host name is
    // refused as an address even when it could be resolved.
    const Case cases[] = {
        {"UpdatePort=80\r\n", false, range, 0},
        {"UpdatePort=70000\r\n", false, range, 0},
        {"UpdatePort=1023\r\n", false, range, 0},
        {"UpdatePort=-1\r\n", false, range, 0},
        {"UpdatePort=" + std::to_string(taken.port()) + "\r\n", false,
         "[CUpdate] startup error: bind: Address already in use", 0},
        {"NoUpdates=1\r\n", true, "Updates are disabled in the configuration file", 0},
        {"NoUpdates=1\r\nUpdatePort=80\r\n", true, "Updates are disabled in the configuration file",
         0},
        {"NoUpdates=2\r\n", true, "Update server listening on port " + std::to_string(port), port},
        {"UpdateAddress=localhost\r\n", false,
         "[CUpdate] startup error: Server.UpdateAddress is invalid. Must be an IP address.", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        // Each row expects exactly one event, so those of the previous start and stop must go
        // first.
        ClearEvents();
        EXPECT_EQ(StartServer(c.lines), c.starts);
        const std::vector<RecordedEvent> events = Events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].message, c.message);
        EXPECT_EQ(events[0].type, c.starts ? kEventInformation : kEventError);
        // Where nothing should listen, the fixture's own port is tried, as that is where a server
        // started by mistake would be found.
        HttpTestClient client(c.port ? c.port : port);
        EXPECT_EQ(client.Connected(), c.port != 0);
        client.Close();
        StopServer();
        // A stopped io_context runs no handlers until it is restarted, so the next row's server
        // would never accept.
        io_.restart();
    }
}

TEST_F(UpdateServerTest, TheRequiredUserAgentIsASetting) {
    struct Case {
        std::string setting;
        std::string agent;
        int status;
    };
    // A set agent replaces the default instead of adding to it, so the default then gets 401. An
    // empty setting does not mean that an empty agent will do: the last row is still refused.
    const Case cases[] = {
        {"UpdateUserAgent=Site Installer 3\r\n", "Site Installer 3", 200},
        {"UpdateUserAgent=Site Installer 3\r\n", "Zdayzfvj Rgfwxkjvv", 401},
        {"UpdateUserAgent=\r\n", "Zdayzfvj Rgfwxkjvv", 200}, // empty: the default
        {"UpdateUserAgent=\r\n", "", 401},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting + c.agent);
        ASSERT_TRUE(StartServer(c.setting));
        HttpTestClient client(port_);
        HttpReply reply;
        ASSERT_TRUE(
            client.Exchange(HttpRequest("POST", "/prepare", {"User-Agent: " + c.agent}), reply));
        EXPECT_EQ(reply.status, c.status);
        client.Close();
        StopServer();
        io_.restart();
    }
}

// An IPv4 address of this machine that is not a loopback address, or empty.
std::string OtherAddress() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return {};
    std::string found;
    for (const ifaddrs* entry = list; entry != nullptr && found.empty(); entry = entry->ifa_next) {
        // An interface may have no address at all, so the null test must come before the family is
        // read.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
            (entry->ifa_flags & IFF_LOOPBACK) || !(entry->ifa_flags & IFF_UP))
            continue;
        char text[INET_ADDRSTRLEN];
        const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        // The text is copied into the string, so it outlives the list that is freed below.
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr)
            found = text;
    }
    ::freeifaddrs(list);
    return found;
}

TEST_F(UpdateServerTest, ListensOnLoopbackUnlessTheAddressSettingWidensIt) {
    const std::string other = OtherAddress();
    // Without a second address the rows could not tell a server on loopback from one that listens
    // everywhere.
    if (other.empty())
        GTEST_SKIP() << "this machine has no other IPv4 address";
    struct Case {
        std::string setting;
        std::string address;
        bool accepted;
    };
    const Case cases[] = {
        {"", "127.0.0.1", true},
        {"", other, false},
        {"", "::1", false},
        {"UpdateAddress=::\r\n", other, true},
        {"UpdateAddress=::\r\n", "127.0.0.1", true},
        {"UpdateAddress=::\r\n", "::1", true},
        {"UpdateAddress=" + other + "\r\n", other, true},
        {"UpdateAddress=" + other + "\r\n", "127.0.0.1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting + " " + c.address);
        ASSERT_TRUE(StartServer(c.setting));
        HttpTestClient client(port_, c.address);
        EXPECT_EQ(client.Connected(), c.accepted);
        if (c.accepted) {
            HttpReply reply;
            EXPECT_TRUE(client.Exchange(InstallerPost("/nowhere"), reply));
            const std::string remote =
                (c.address == "::1" ? "[::1]:" : "[::ffff:" + c.address + "]:") +
                std::to_string(client.LocalPort());
            EXPECT_TRUE(WaitForMessage("[CUpdate] " + remote + " accepted connection"));
        } else {
            // Refused means that nothing listens on that address, as opposed to a server that
            // accepts the connection and then drops it.
            EXPECT_EQ(client.ConnectError(), ECONNREFUSED);
        }
        client.Close();
        StopServer();
        io_.restart();
    }
}

} // namespace
