/*
 * Checks the values that say where a record file lives: client names, file names and the list of
 * server entries. Equals is run over pairs held by base-class reference, so that local and TCP
 * names meet in both directions. Assign is followed through three steps on one target, each
 * starting from the state the step before left. The file names and the server list are checked
 * through what they report back after being built or filled.
 */
#include "orv/name/clientname.h"
#include "orv/name/filename.h"
#include "orv/name/serverinfo.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using orv::Clocalname;
using orv::Ctcpname;

TEST(ClientName, EqualityTable) {
    const Clocalname localA;
    const Clocalname localB;
    const Ctcpname upper("DBHOST", 1022);
    const Ctcpname lower("dbhost", 1022);
    const Ctcpname otherPort("dbhost", 1023);
    const Ctcpname otherHost("dbhost2", 1022);
    const Ctcpname noHost;
    // Holds references, so the names above have to outlive the table; copying into a base-class
    // value would lose the host and port.
    struct Case {
        const char* what;
        const orv::Cclientname& a;
        const orv::Cclientname& b;
        bool equal;
    };
    const Case cases[] = {
        {"host case is ignored", upper, lower, true},
        {"same name", lower, lower, true},
        {"ports differ", lower, otherPort, false},
        {"hosts differ", lower, otherHost, false},
        {"no host, other has one", noHost, lower, false},
        {"host, other has none", lower, noHost, false},
        {"no host equals not even itself", noHost, noHost, false},
        {"local names are all equal", localA, localB, true},
        {"local and TCP", localA, lower, false},
        {"TCP and local", lower, localA, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.a.Equals(c.b), c.equal) << c.what;
}

TEST(ClientName, TcpNameDefaultsToPort1022WithoutHost) {
    const Ctcpname name;
    EXPECT_EQ(name.Kind(), orv::kTcpNameKind);
    EXPECT_EQ(name.Port(), 1022);
    EXPECT_FALSE(name.Host().has_value());
    EXPECT_EQ(Clocalname().Kind(), orv::kLocalNameKind);
}

TEST(ClientName, TcpAssignCopiesHostAndPortOfTcpNamesOnly) {
    Ctcpname target("old", 2000);
    const Ctcpname source("NewHost", 3000);
    EXPECT_TRUE(target.Assign(source));
    EXPECT_EQ(target.Host().value_or(""), "NewHost");
    EXPECT_EQ(target.Port(), 3000);
    EXPECT_TRUE(target.Equals(source));

    // A local name is not a server: the TCP name stays as it was.
    EXPECT_FALSE(target.Assign(Clocalname()));
    EXPECT_EQ(target.Host().value_or(""), "NewHost");
    EXPECT_EQ(target.Port(), 3000);

    // A source without a host leaves the target without one.
    EXPECT_TRUE(target.Assign(Ctcpname()));
    EXPECT_FALSE(target.Host().has_value());
    // The port comes along with the missing host: 3000 gives way to the source's default, 1022.
    EXPECT_EQ(target.Port(), 1022);
}

TEST(FileName, ServerBuildNamesEveryPathLocallyAndKeepsItAsGiven) {
    // The relative path keeps its ".." and the empty path still yields an object, so Create
    // neither tidies nor rejects them.
    for (const char* path : {"C:\\Data\\Sales.dat", "rel/../x.dat", ""}) {
        const std::unique_ptr<orv::Cfilename> name = orv::Cfilename::Create(path);
        ASSERT_NE(name, nullptr) << path;
        EXPECT_EQ(name->Kind(), orv::kLocalNameKind) << path;
        EXPECT_EQ(name->Path(), path);
    }
}

TEST(FileName, WithoutNameObjectTheKindIsTwo) {
    const orv::Cfilename name(nullptr, "x.dat");
    EXPECT_EQ(name.Kind(), orv::kNoNameKind);
    // Pins the number behind the constant, so renumbering the kinds fails here.
    EXPECT_EQ(name.Kind(), 2);
}

TEST(ServerInfoList, NewestFirstAndClearedWhole) {
    orv::Cserverinfolist list;
    EXPECT_TRUE(list.Empty());
    list.Add({.name = "first", .clientpath = "", .host = "a", .serverpath = {}});
    list.Add({.name = "second", .clientpath = "", .host = "b", .serverpath = {}});
    const auto entries = list.Entries();
    ASSERT_EQ(entries.size(), 2u);
    // Each Add goes in at the front, so entries come out in reverse order of adding.
    EXPECT_EQ(entries.front().name, "second");
    EXPECT_EQ(entries.back().name, "first");
    list.Clear();
    EXPECT_TRUE(list.Empty());
    // The server program never fills the process-wide list.
    EXPECT_TRUE(orv::ServerInfoList().Empty());
}

} // namespace
