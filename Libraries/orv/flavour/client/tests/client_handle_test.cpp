// Handles of the client library: a path that a configured server serves names
// a remote file (with no server there: 99); other paths open locally.
#include "orv/file/xfilemgr.h"
#include "orv/format/file_definition.h"
#include "orv/handle/ihandle.h"
#include "orv/library/orv_library.h"

#include "support/env_guard.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Nothing is expected to listen on port 1 of this machine, so a name below the configured client
// path gets as far as connecting and fails there. Both Create and Open must report that, and
// neither may fall back to a local file.
TEST(ClientHandle, RemoteNamesWithoutTheirServerAnswer99AndLocalNamesOpen) {
    orvtest::EnvGuard env{"ORV_CONFIG", "MEROVANE_WINDIR"};
    orvtest::TempDir dir;
    const std::string ini = dir.file("orv.ini");
    setenv("ORV_CONFIG", ini.c_str(), 1);
    setenv("MEROVANE_WINDIR", dir.path().c_str(), 1);
    orvtest::WriteWholeFile(ini, "[client]\nservers=a\n[a]\nserver=127.0.0.1\nport=1\n"
                                 "clientpath=\\\\srv1\\data\nserverpath=/var/orv\n");
    orv::OrvInit();

    orv::FileDefinition def;
    def.recordLength = 8;
    def.pageSize = 512;
    orv::Cihandle h;
    EXPECT_EQ(h.Create("\\\\srv1\\data\\x.orv", def), orv::status::NoConnection);
    EXPECT_EQ(h.Open("\\\\srv1\\data\\x.orv", 3, nullptr, nullptr, nullptr, nullptr),
              orv::status::NoConnection);
    EXPECT_FALSE(h.IsOpen());

    // The same handle is used again, which shows that the failed remote open left it fit for a
    // local one. After Close the registry must be empty, as this handle was the file's only user.
    const std::string local = dir.file("x.orv");
    ASSERT_EQ(h.Create(local, def), orv::status::Ok);
    ASSERT_EQ(h.Open(local, 3, nullptr, nullptr, nullptr, nullptr), orv::status::Ok);
    EXPECT_TRUE(h.IsOpen());
    EXPECT_EQ(h.Close(), orv::status::Ok);
    EXPECT_EQ(orv::Cxfilemgr::Instance().FileCount(), 0u);
    orv::OrvExit();
}

} // namespace
