/*
 * Gives each test a process state of its own by changing into a new folder and taking over the
 * event-log sink, then undoes both. Load feeds ini text through the daemon's own configuration
 * code, and Query and Exec work on the global database handle, so they need a database that is
 * already open. The event helpers search what the sink has collected since SetUp.
 */
#include "support/daemon_test_env.h"

#include "daemon_config.h"
#include "daemon_core.h"
#include "daemon_database.h"
#include "event_log.h"
#include "log_mask.h"

#include <cstdlib>
#include <fstream>
#include <sqlite3.h>

namespace fs = std::filesystem;

void DaemonTest::SetUp() {
    std::string tmpl = (fs::temp_directory_path() / "dorvex_test_XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so the template has to be a mutable
    // string, and dir_ is taken from it only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
    // The sink keeps a pointer to this fixture, so TearDown has to remove it before the object
    // goes.
    set_event_log_sink([this](const char* message, std::uint16_t type, std::uint32_t id) {
        events_.push_back({message, type, id});
    });
}

void DaemonTest::TearDown() {
    // The configuration and the database are released while their folder still exists. The old
    // current folder is restored before the removal, so the process is not left in a deleted one.
    release_configuration();
    close_daemon_database();
    set_event_log_sink(nullptr);
    g_configuration_hooks = {};
    clear_log_secrets();
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
}

std::string DaemonTest::WriteIni(const std::string& text) {
    std::string path = (dir_ / "Dorvex.ini").string();
    std::ofstream f(path, std::ios::binary);
    f << text;
    return path;
}

void DaemonTest::Load(const std::string& ini_text) {
    CDaemonCore core;
    core.load_configuration(WriteIni(ini_text));
}

std::vector<std::string> DaemonTest::Query(const std::string& sql) {
    std::vector<std::string> rows;
    sqlite3_stmt* stmt = nullptr;
    // When the SQL does not compile, stmt stays null: the test is marked failed, the loop is
    // skipped, finalizing null does nothing, and the result is empty.
    EXPECT_EQ(sqlite3_prepare_v2(g_database, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(stmt, 0);
        // An SQL NULL comes back as a null pointer and is recorded as an empty string, so the two
        // look the same to a test.
        rows.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    sqlite3_finalize(stmt);
    return rows;
}

void DaemonTest::Exec(const std::string& sql) {
    ASSERT_EQ(sqlite3_exec(g_database, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
}

std::vector<std::string> DaemonTest::Errors() const {
    std::vector<std::string> errors;
    for (const RecordedEvent& e : events_) {
        if (e.type == kEventError)
            errors.push_back(e.message);
    }
    return errors;
}

bool DaemonTest::HasEvent(std::uint16_t type, const std::string& text) const {
    return CountEvents(type, text) > 0;
}

bool DaemonTest::HasEventStarting(std::uint16_t type, const std::string& text) const {
    for (const RecordedEvent& e : events_) {
        if (e.type == type && e.message.rfind(text, 0) == 0)
            return true;
    }
    return false;
}

int DaemonTest::CountEvents(std::uint16_t type, const std::string& text) const {
    int count = 0;
    for (const RecordedEvent& e : events_) {
        if (e.type == type && e.message == text)
            ++count;
    }
    return count;
}
