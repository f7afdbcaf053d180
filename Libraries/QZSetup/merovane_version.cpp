#include "QZSetup/merovane_version.h"

#include "QZSetup/remote_database.h"

#include "orv/field/orv_field.h"
#include "orv/library/orv_library.h"
#include "orv/name/client_config.h"
#include "orv/name/filename.h"
#include "orv/sql/orv_local_database.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace qzsetup {
namespace {

using orv::COrvDatabase;
using orv::Status;
namespace status = orv::status;

constexpr const char* kVersionQuery = "SELECT value FROM merovane_setup WHERE id='version';";
constexpr std::uint32_t kVersionWidth = 1024;
constexpr std::size_t kMaxResult = 1023;
constexpr std::size_t kMaxMessage = 1021;

// Calls that read from a server take turns: the process shares one
// connection per server, which carries one request and one open remote
// database at a time, and the remote statement handles are the process's.
std::mutex g_serverTurn;

// The database on the server a path maps to, opened there; the database is
// handed back whatever the answer, for the caller to release.
Status OpenOnServer(std::unique_ptr<orv::Cfilename> name, std::unique_ptr<COrvDatabase>& database) {
    auto remote = std::make_unique<COrvRemoteDatabase>(std::move(name));
    const Status opened = remote->Open();
    database = std::move(remote);
    return opened;
}

// The database to ask, or null when there is none to ask (the result is then
// empty). SQL runs on the server a path maps to unless the configuration asks
// for local execution; a path that maps to no server, and a server without SQL
// requests, are read from a local copy of the database. A database on a
// server is used while `serverTurn` is held.
std::unique_ptr<COrvDatabase> OpenDatabase(const std::string& path,
                                           std::unique_lock<std::mutex>& serverTurn) {
    std::unique_ptr<COrvDatabase> database;
    if (!orv::QueryExecutionLocal()) {
        std::unique_ptr<orv::Cfilename> name = orv::Cfilename::Create(path);
        if (!name)
            return nullptr;
        switch (name->Kind()) {
        case orv::kLocalNameKind:
            break;
        case orv::kTcpNameKind: {
            serverTurn.lock();
            const Status opened = OpenOnServer(std::move(name), database);
            if (opened == status::Ok)
                return database;
            database.reset();
            serverTurn.unlock();
            if (opened != status::NotSupported)
                return nullptr;
            break;
        }
        default:
            return nullptr;
        }
    }
    // No handle factory of our own: the connection's "orv" tables use the
    // module's.
    auto local = std::make_unique<orv::COrvLocalDatabase>(path.c_str(), nullptr);
    if (local->Open() != status::Ok)
        return nullptr;
    return local;
}

std::string QueryVersion(COrvDatabase& database) {
    std::unique_ptr<orv::COrvStatement> statement = database.NewStatement();
    if (!statement)
        throw std::runtime_error("Failed to open a database query");
    std::string result;
    // A database without the table (or any other failure to prepare) has no version.
    if (statement->Prepare(kVersionQuery) == status::Ok) {
        if (statement->Step() != status::Ok)
            throw std::runtime_error("Failed to execute the database query");
        // The text field pads with blanks and is not terminated: one byte more
        // keeps a version that fills the whole field terminated.
        std::vector<std::uint8_t> field(kVersionWidth + 1, 0);
        if (statement->GetColumn(0, orv::OrvTextField(kVersionWidth), field.data()) != status::Ok)
            throw std::runtime_error("Failed to retrieve the version from the database");
        const char* text = reinterpret_cast<const char*>(field.data());
        result.assign(text, ::strnlen(text, kMaxResult));
        if (const std::size_t blank = result.find(' '); blank != std::string::npos)
            result.erase(blank);
    }
    statement->Finalize();
    return result;
}

} // namespace

std::string ReadMerovaneVersion(const std::string& path) {
    orv::OrvInit();
    std::string result;
    // Declared before the database, so that it is released after it.
    std::unique_lock serverTurn(g_serverTurn, std::defer_lock);
    std::unique_ptr<COrvDatabase> database;
    try {
        database = OpenDatabase(path, serverTurn);
        if (database) {
            result = QueryVersion(*database);
            database->Close();
            database.reset();
        }
    } catch (const std::exception& error) {
        if (database) {
            database->Close();
            database.reset();
        }
        result = std::string(": ") + std::string(error.what()).substr(0, kMaxMessage);
    }
    orv::OrvExit();
    return result;
}

} // namespace qzsetup
