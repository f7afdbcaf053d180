// A fixture for the daemon's process-wide state: each test runs in a fresh
// temporary folder (the current folder, where Dorvex.db goes), with the events
// that reach the event-log sink collected, and everything released afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

struct RecordedEvent {
    std::string message;
    std::uint16_t type;
    std::uint32_t id;
};

class DaemonTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes Dorvex.ini into the test folder and returns its path.
    std::string WriteIni(const std::string& text);
    // Writes Dorvex.ini and runs load_configuration on it.
    void Load(const std::string& ini_text);

    // Whether an event of the type was recorded with exactly this text, or
    // with a text that begins with it.
    bool HasEvent(std::uint16_t type, const std::string& text) const;
    bool HasEventStarting(std::uint16_t type, const std::string& text) const;
    // How many events of the type were recorded with exactly this text.
    int CountEvents(std::uint16_t type, const std::string& text) const;

    // Runs a query on g_database and returns its first column of every row as text.
    std::vector<std::string> Query(const std::string& sql);
    void Exec(const std::string& sql);
    // The messages of the error events recorded so far.
    std::vector<std::string> Errors() const;

    std::filesystem::path dir_;
    std::filesystem::path old_cwd_;
    std::vector<RecordedEvent> events_;
};
