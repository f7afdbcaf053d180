// A copy of the built Dorvex program in a temporary folder of its own (the
// program works in its own folder: Dorvex.ini, Dorvex.db, Dorvex.log), with a
// temporary state folder for the service manager and the event log.
#pragma once

#include "support/child_process.h"
#include "support/temp_sysroot.h"

#include "platform/event_log.h"

#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

class DorvexCopy : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Puts another built program in the copy's place (a test variant of Dorvex).
    void CopyProgram(const std::string& built);
    // Writes Dorvex.ini beside the copy.
    void WriteIni(const std::string& text);
    // Runs the copy to its end; its exit code, output (standard output and
    // standard error together) in *output.
    int Run(const std::vector<std::string>& args, std::string* output = nullptr,
            const std::vector<std::string>& env = {});
    // Starts the copy with these arguments (and "NAME=VALUE" entries added to
    // the environment).
    bool Start(ChildProcess& child, const std::vector<std::string>& args,
               const std::vector<std::string>& env = {});
    // The records of the event log stand-in.
    std::vector<platform::EventRecord> Events();
    // Every row of a query on the copy's Dorvex.db, columns joined by '|'.
    std::vector<std::string> Query(const std::string& sql);

    std::filesystem::path dir_;
    std::string program_;
    TempSysroot root_;
};

// The listening port of the daemons this test process runs: the system's pick,
// taken once per process, so that tests running in parallel (each test is a
// process of its own) never share one.
std::uint16_t TestDaemonPort();

// What a serving daemon logs when no company has an online id, so that its
// hub connection cannot log in.
inline constexpr char kHubStartFailure[] =
    "VESK: failed to start Ostrel connection with error boost.beast.websocket:11 (The WebSocket "
    "handshake Connection field is missing the upgrade token)";

// A port of this machine that refuses connections for as long as this test
// process runs.
std::uint16_t TestClosedPort();

// [Server] lines that name a hub on this machine whose port refuses
// connections, so that no daemon of the tests reaches for the default hub host.
inline const std::string kClosedHubLines =
    "Hub=127.0.0.1\r\nHubPort=" + std::to_string(TestClosedPort()) + "\r\n";

// An ini with no periodic update check (it would post to the update service),
// that port, so that nothing clashes with a daemon of the machine, the update
// server off (tests that use it give it a free port of its own, so that runs in
// parallel never share one) and the hub of hub_lines. It ends in the [Server]
// section, so lines added after it are [Server] keys (the first line of a key
// counts: a test that wants another hub passes its own hub lines).
std::string HighPortsIni(const std::string& hub_lines);
inline const std::string kHighPortsIni = HighPortsIni(kClosedHubLines);
