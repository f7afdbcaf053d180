/*
 * Puts a copy of the built program into a new folder and runs it there as a child process. Tests
 * write the ini first, then call Run to wait for the end or Start to leave the child running, and
 * look at the results through Events and Query. The two port functions pick their port once per
 * process, so the ini text and the code that connects agree on it.
 */
#include "support/dorvex_copy.h"

#include "support/capture_server.h"
#include "support/free_port.h"

#include <fstream>
#include <sqlite3.h>

namespace fs = std::filesystem;

std::uint16_t TestDaemonPort() {
    // A local static is set at the first call, so the header's ini constants can use it while
    // globals are still being initialized.
    static const std::uint16_t port = FreePort();
    return port;
}

std::uint16_t TestClosedPort() {
    // The static object keeps its socket bound until the process exits, which holds the port
    // closed for all tests in it.
    static const ClosedPort closed;
    return closed.port();
}

std::string HighPortsIni(const std::string& hub_lines) {
    return "[UpdateCheck]\r\nCheckPeriod=0\r\n[Server]\r\nPort=" +
           std::to_string(TestDaemonPort()) + "\r\nNoUpdates=1\r\n" + hub_lines;
}

void DorvexCopy::SetUp() {
    std::string tmpl = (fs::temp_directory_path() / "dorvex_prog_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    program_ = (dir_ / "Dorvex").string();
    CopyProgram(MEROVANE_DORVEX);
}

void DorvexCopy::CopyProgram(const std::string& built) {
    // Overwriting lets a test replace the program that SetUp has already copied.
    fs::copy_file(built, program_, fs::copy_options::overwrite_existing);
    // This replaces the copied permissions, so the owner can run the file and later overwrite it.
    fs::permissions(program_, fs::perms::owner_all);
}

void DorvexCopy::TearDown() {
    std::error_code ec;
    // With an error code, a failed removal does not throw out of TearDown.
    fs::remove_all(dir_, ec);
}

void DorvexCopy::WriteIni(const std::string& text) {
    std::ofstream(dir_ / "Dorvex.ini", std::ios::binary) << text;
}

int DorvexCopy::Run(const std::vector<std::string>& args, std::string* output,
                    const std::vector<std::string>& env) {
    std::vector<std::string> argv = args;
    // The program's path goes first, as argv[0]; the caller passes only the arguments after it.
    argv.insert(argv.begin(), program_);
    return RunProgram(argv, output, env);
}

bool DorvexCopy::Start(ChildProcess& child, const std::vector<std::string>& args,
                       const std::vector<std::string>& env) {
    std::vector<std::string> argv = args;
    argv.insert(argv.begin(), program_);
    return child.Start(argv, env);
}

std::vector<platform::EventRecord> DorvexCopy::Events() {
    std::vector<platform::EventRecord> records;
    platform::EventLog::Read(root_.path(), records);
    return records;
}

std::vector<std::string> DorvexCopy::Query(const std::string& sql) {
    std::vector<std::string> rows;
    sqlite3* db = nullptr;
    const std::string path = (dir_ / "Dorvex.db").string();
    // Opening read-only means a query cannot create a missing database; it fails the test instead.
    // SQLite can hand out a handle even when opening fails, so that path closes it too.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << path;
        sqlite3_close(db);
        return rows;
    }
    // The running daemon may be writing.
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
        std::string row;
        for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
            const unsigned char* text = sqlite3_column_text(stmt, c);
            // The separator goes before every column but the first, so the values 1, NULL and "a"
            // give "1||a".
            if (c)
                row += '|';
            row += text ? reinterpret_cast<const char*>(text) : "";
        }
        rows.push_back(row);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}
