/*
 * Writes small INI files and maps paths through hand-built server entries to check how the client
 * finds its servers. The first fixture goes through a real file in a temporary folder: its helpers
 * write the text, let the library read it, then return what was stored. The second skips files: it
 * builds the entries in code and condenses each mapping into one string, "host path" or "local",
 * so a single comparison covers both parts. List order matters throughout, because the reader puts
 * the last named server at the head and the mapper searches from the head.
 */
#include "orv/name/client_config.h"
#include "orv/name/client_path.h"
#include "orv/name/serverinfo.h"

#include "support/env_guard.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using orv::Cserverinfo;
using orv::Cserverinfolist;

class ClientConfig : public ::testing::Test {
protected:
    // Reads `ini` as the configuration file into list_.
    std::vector<Cserverinfo> Servers(const std::string& ini) {
        // Each call overwrites the same file and reads into the same list_, so calling it twice in
        // one test also checks that old entries do not survive. The result is a copy that can be
        // indexed and that later reads cannot change.
        orvtest::WriteWholeFile(file_, ini);
        orv::ReadServerList(file_, list_);
        const auto entries = list_.Entries();
        return {entries.begin(), entries.end()};
    }
    bool LocalExecution(const std::string& ini) {
        orvtest::WriteWholeFile(file_, ini);
        // The setting is not returned here but read back through a function without arguments, so
        // it is state shared by the whole process. Every case has to overwrite what the case
        // before it left behind.
        orv::ReadQueryExecution(file_);
        return orv::QueryExecutionLocal();
    }

    orvtest::TempDir dir_;
    // Its initialiser calls dir_.file(), so dir_ must stay declared before it; members are
    // initialised in declaration order.
    std::string file_ = dir_.file("orv.ini");
    Cserverinfolist list_;
};

TEST_F(ClientConfig, QueryExecutionIsRemoteOnlyForTheWordRemote) {
    struct Case {
        const char* ini;
        bool local;
    };
    // A key that is absent and a key that is empty differ: without the key the answer is remote,
    // while "queryexecution=" is a word other than "remote" and so means local. The word must
    // match whole, in either case, and only the [client] section counts.
    const Case cases[] = {
        {"", false},
        {"[client]\nqueryexecution=remote\n", false},
        {"[client]\nqueryexecution=REMOTE\n", false},
        {"[client]\nqueryexecution=\n", true},
        {"[client]\nqueryexecution=local\n", true},
        {"[client]\nqueryexecution=remote2\n", true},
        {"[other]\nqueryexecution=local\n", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LocalExecution(c.ini), c.local) << c.ini;
    orv::ReadQueryExecution(dir_.file("missing.ini"));
    EXPECT_FALSE(orv::QueryExecutionLocal());
}

TEST_F(ClientConfig, ServersComeNewestFirstWithTheirKeysAndDefaults) {
    // The empty item between the two commas yields no entry, so four items give three servers, and
    // the order is reversed: a,b,c is stored as c,b,a.
    const auto servers = Servers("[client]\nservers=a,,b,c\n"
                                 "[a]\nserver=host-a\nport=1500\nclientpath=\\\\srv1\\data\n"
                                 "serverpath=D:\\orvdata\n"
                                 "[c]\ntransport=tcp\n");
    ASSERT_EQ(servers.size(), 3u);
    EXPECT_EQ(servers[0].name, "c");
    EXPECT_EQ(servers[1].name, "b");
    EXPECT_EQ(servers[2].name, "a");
    // A name without a section: host is the name, port 1022, every UNC path.
    EXPECT_EQ(servers[1].host, "b");
    EXPECT_EQ(servers[1].port, 1022);
    EXPECT_EQ(servers[1].clientpath, "\\\\");
    EXPECT_FALSE(servers[1].serverpath.has_value());
    EXPECT_EQ(servers[1].transport, 1);
    EXPECT_EQ(servers[2].host, "host-a");
    EXPECT_EQ(servers[2].port, 1500);
    EXPECT_EQ(servers[2].clientpath, "\\\\srv1\\data");
    // value_or turns a missing serverpath into an ordinary mismatch instead of reading an empty
    // optional.
    EXPECT_EQ(servers[2].serverpath.value_or("?"), "D:\\orvdata");
}

TEST_F(ClientConfig, OtherTransportsAreSkippedAndUnreadablePortsMean1022) {
    // Five names give four entries because the UDP one is left out. Port 0, 70000 (above 65535)
    // and "12x" all fall back to 1022; the last shows that leading digits alone are not accepted.
    // The valid "pok" is named last and therefore comes out at index 0.
    const auto servers = Servers("[client]\nservers=u,p0,pbig,ptext,pok\n"
                                 "[u]\ntransport=UDP\n[p0]\nport=0\n[pbig]\nport=70000\n"
                                 "[ptext]\nport=12x\n[pok]\nport=65535\n");
    ASSERT_EQ(servers.size(), 4u);
    EXPECT_EQ(servers[0].port, 65535);
    for (std::size_t i = 1; i < servers.size(); ++i)
        EXPECT_EQ(servers[i].port, 1022) << servers[i].name;
}

TEST_F(ClientConfig, ReadingAgainReplacesTheListAndBadFilesGiveNoServers) {
    EXPECT_EQ(Servers("[client]\nservers=a,b\n").size(), 2u);
    EXPECT_EQ(Servers("[client]\nservers=a,b\n").size(), 2u);
    EXPECT_EQ(Servers("[client]\nservers=x\n").size(), 1u);
    // A line without '=' is a file the reader cannot parse: an empty configuration.
    EXPECT_TRUE(Servers("[client]\nservers=a\nno key here\n").empty());
    orv::ReadServerList(dir_.file("missing.ini"), list_);
    EXPECT_TRUE(list_.Empty());
}

class ClientPath : public ::testing::Test {
protected:
    static Cserverinfo Server(const char* name, const char* clientpath,
                              const char* serverpath = nullptr) {
        Cserverinfo server;
        server.name = name;
        server.host = std::string("host-") + name;
        server.port = 1022;
        server.clientpath = clientpath;
        // Without a serverpath the optional stays empty, and the mapped path keeps its own prefix.
        if (serverpath)
            server.serverpath = serverpath;
        return server;
    }
    // "host path" of the server `path` maps to, or "local".
    static std::string Map(const std::string& path, const std::list<Cserverinfo>& servers) {
        const auto target = orv::MapClientPath(path, servers);
        return target ? target->host + " " + target->path : "local";
    }

    // setenv changes the whole process, so the drive variables set by the tests below are named to
    // the guard here.
    orvtest::EnvGuard env_{"MEROVANE_DRIVE_Q", "MEROVANE_DRIVE_R"};
};

TEST_F(ClientPath, TheFirstMatchFromTheHeadWinsIgnoringCase) {
    // Listed as a,b: b is at the head and is searched first.
    const std::list<Cserverinfo> both = {Server("b", "\\\\srv1"), Server("a", "\\\\srv1\\data")};
    EXPECT_EQ(Map("\\\\SRV1\\DATA\\x.db", both), "host-b \\\\SRV1\\DATA\\x.db");
    const std::list<Cserverinfo> onlyA = {Server("a", "\\\\srv1\\data")};
    EXPECT_EQ(Map("\\\\SRV1\\DATA\\x.db", onlyA), "host-a \\\\SRV1\\DATA\\x.db");
    EXPECT_EQ(Map("\\\\srv2\\data\\x.db", onlyA), "local");
    // Forward slashes are separators too.
    EXPECT_EQ(Map("//srv1/data/./co1/../x.db", onlyA), "host-a \\\\srv1\\data\\x.db");
    // A server with an empty clientpath serves nothing.
    EXPECT_EQ(Map("\\\\srv1\\data\\x.db", {Server("e", "")}), "local");
    EXPECT_EQ(Map("\\\\srv1\\data\\x.db", {}), "local");
}

TEST_F(ClientPath, ServerpathReplacesThePrefix) {
    struct Case {
        const char* serverpath;
        const char* path;
        const char* mapped;
    };
    // The separators of the result follow the serverpath: a drive path gives backslashes,
    // "/var/orv" turns the rest of the path to slashes. A trailing separator on the serverpath is
    // not doubled, and a path equal to the prefix maps to the bare serverpath.
    const Case cases[] = {
        {"D:\\orvdata", "\\\\srv1\\data\\co1\\x.db", "D:\\orvdata\\co1\\x.db"},
        {"D:\\orvdata\\", "\\\\srv1\\data\\co1\\x.db", "D:\\orvdata\\co1\\x.db"},
        {"/var/orv", "\\\\srv1\\data\\co1\\x.db", "/var/orv/co1/x.db"},
        {"/var/orv/", "//srv1/data/co1/x.db", "/var/orv/co1/x.db"},
        {"D:\\orvdata", "\\\\srv1\\data", "D:\\orvdata"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Map(c.path, {Server("a", "\\\\srv1\\data", c.serverpath)}),
                  std::string("host-a ") + c.mapped)
            << c.serverpath << " " << c.path;
}

TEST_F(ClientPath, NetworkDrivesMapAsTheirShareAndLocalPathsStayLocal) {
    // Q stands for a share, so Q:\co1\x.db becomes \\srv1\data\co1\x.db and then
    // /var/orv/co1/x.db; the trailing backslash of the value is not doubled. R stands for a local
    // folder and S is not set here, so neither reaches a server.
    setenv("MEROVANE_DRIVE_Q", "\\\\srv1\\data\\", 1);
    setenv("MEROVANE_DRIVE_R", "/srv/local", 1);
    const std::list<Cserverinfo> servers = {Server("a", "\\\\srv1\\data", "/var/orv")};
    EXPECT_EQ(Map("Q:\\co1\\x.db", servers), "host-a /var/orv/co1/x.db");
    EXPECT_EQ(Map("q:co1/x.db", servers), "host-a /var/orv/co1/x.db");
    EXPECT_EQ(Map("R:\\co1\\x.db", servers), "local");
    EXPECT_EQ(Map("S:\\co1\\x.db", servers), "local");
    EXPECT_EQ(Map("data\\x.db", servers), "local");
    EXPECT_EQ(Map("/srv1/data/x.db", servers), "local");
}

TEST_F(ClientPath, LocalPathsOfThisMachineMapByTheirFullPath) {
    const std::list<Cserverinfo> servers = {Server("m", "/mnt/Share", "\\\\srvdata")};
    EXPECT_EQ(Map("/MNT/share/co1/x.db", servers), "host-m \\\\srvdata\\co1\\x.db");
    EXPECT_EQ(Map("\\mnt\\share\\x.db", servers), "host-m \\\\srvdata\\x.db");
}

TEST_F(ClientPath, CandidatesOverTheLimitMapNowhere) {
    const std::list<Cserverinfo> servers = {Server("a", "\\\\srv1")};
    const std::string fits = "\\\\srv1\\" + std::string(260 - 7, 'x');
    EXPECT_EQ(orv::ClientFullPath(fits).value_or("?").size(), 260u);
    EXPECT_NE(Map(fits, servers), "local");
    EXPECT_EQ(Map(fits + "y", servers), "local");
    // The limit applies to the expanded path: the typed one has 13 characters, but the share's 257
    // plus a separator and 10 more come to 268.
    setenv("MEROVANE_DRIVE_Q", ("\\\\srv1\\" + std::string(250, 's')).c_str(), 1);
    EXPECT_EQ(Map("Q:\\" + std::string(10, 'z'), servers), "local");
}

} // namespace
