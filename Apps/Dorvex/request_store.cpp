#include "request_store.h"

#include "daemon_config.h"
#include "daemon_database.h"
#include "daemon_text.h"
#include "event_log.h"
#include "folder_file.h"
#include "timed_work.h"

#include "orv/log/log_text.h"
#include "platform/folder_listing.h"

#include <cstdint>
#include <cstring>
#include <mutex>
#include <sqlite3.h>
#include <vector>

std::atomic<bool> g_fatal_mode{false};

const char kRecordRequestSql[] =
    "INSERT INTO dx_requests (\t\"guid\",\t\"created\") VALUES (\t?,\tdatetime('now'));";
const char kFetchRequestSql[] =
    "SELECT \"status\", \"response\" FROM dx_requests WHERE \"guid\" = ?;";
const char kUpdateRequestSql[] =
    "UPDATE dx_requests SET \"status\" = ?,\t\"response\" = ? WHERE \"guid\" = ?;";
const char kDeleteRequestSql[] = "DELETE FROM dx_requests WHERE \"guid\" = ?;";

namespace {

constexpr char kLocalSource[] = "LOCAL";
constexpr char kEnteringFatal[] =
    "Entering FATAL mode. Processing of unique requests has been disabled";
constexpr char kLeavingFatal[] =
    "Leaving FATAL mode. Processing of unique requests has been resumed";

// Held while FATAL mode changes together with its marker, and while error
// files are written (two deliveries of one guid may fail at once).
std::mutex g_fatal_mutex;

bool is_local(const char* source) {
    return source != nullptr && std::strcmp(source, kLocalSource) == 0;
}

bool is_success(int status) {
    return status >= 200 && status <= 299;
}

// A guid or path as the log shows it.
std::string shown(std::string_view text) {
    return orv::EscapeLogText(text);
}

// One statement on g_database, prepared for this call and finalised when it
// goes. Parameters are bound in order; the first failing step (prepare, bind
// or step) is kept with its result code and the connection's error text,
// taken while the connection's lock is held so that another thread's
// statement cannot change the text first.
class Statement {
public:
    explicit Statement(const char* sql) {
        Lock lock;
        check("prepare", sqlite3_prepare_v2(g_database, sql, -1, &stmt_, nullptr), SQLITE_OK);
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(std::string_view text) {
        if (!failed_) {
            Lock lock;
            check("bind",
                  sqlite3_bind_text64(stmt_, ++index_, text.data(), text.size(), SQLITE_STATIC,
                                      SQLITE_UTF8),
                  SQLITE_OK);
        }
        return *this;
    }
    Statement& bind(std::int64_t value) {
        if (!failed_) {
            Lock lock;
            check("bind", sqlite3_bind_int64(stmt_, ++index_, value), SQLITE_OK);
        }
        return *this;
    }

    // Steps once; `expected` (SQLITE_DONE or SQLITE_ROW) is success. Returns
    // the step's result code, or that of the step that failed before it.
    int step(int expected) {
        if (!failed_) {
            Lock lock;
            check("step", sqlite3_step(stmt_), expected);
        }
        return rc_;
    }

    int column_int(int column) const { return sqlite3_column_int(stmt_, column); }
    std::string column_text(int column) const {
        const unsigned char* text = sqlite3_column_text(stmt_, column);
        return text ? std::string(reinterpret_cast<const char*>(text),
                                  static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
                    : std::string();
    }

    // The step that failed ("prepare", "bind" or "step"), or null.
    const char* failed() const { return failed_; }
    int result() const { return rc_; }
    const char* error() const { return error_.c_str(); }

private:
    struct Lock {
        Lock() { sqlite3_mutex_enter(sqlite3_db_mutex(g_database)); }
        ~Lock() { sqlite3_mutex_leave(sqlite3_db_mutex(g_database)); }
    };

    void check(const char* step, int rc, int expected) {
        rc_ = rc;
        if (rc != expected) {
            failed_ = step;
            error_ = sqlite3_errmsg(g_database);
        }
    }

    sqlite3_stmt* stmt_ = nullptr;
    int index_ = 0;
    int rc_ = SQLITE_OK;
    const char* failed_ = nullptr;
    std::string error_;
};

// Turns FATAL mode on, logging it when it was off. Called with g_fatal_mutex.
void enter_fatal_mode() {
    if (!g_fatal_mode.exchange(true))
        log_message_id(kEventError, kEventIdFatalMode, "%s", kEnteringFatal);
}

// Creates the marker. One that is already there is fine, whether the name
// answers AlreadyExists (183) or, as a create-new open does, FileExists (80).
// Called with g_fatal_mutex.
void create_fatal_marker(const std::string& folder) {
    const std::string path = folder + kFatalMarkerName;
    const FolderFileResult result = write_folder_file(path, {}, false);
    if (result.step == FolderFileStep::Done)
        return;
    if (result.step == FolderFileStep::Move && (result.error == platform::winerr::AlreadyExists ||
                                                result.error == platform::winerr::FileExists))
        return;
    log_error("Could not create error file %s with error %d", shown(path).c_str(),
              static_cast<int>(result.error));
}

// Writes the request text as an error file. Called with g_fatal_mutex.
void write_error_file(const std::string& path, std::string_view text) {
    log_folder_file_failure(write_folder_file(path, text, true), "error", shown(path));
}

} // namespace

bool guid_names_file(std::string_view guid) {
    return !guid.empty() && guid != "." && guid != ".." &&
           guid.find_first_of("\\/:") == std::string_view::npos;
}

bool record_request_guid(const std::string& guid, int& status, std::string& reply, bool discard,
                         const char* source) {
    if (g_database == nullptr) {
        log_error("Failed to record guid \"%s\": no database", shown(guid).c_str());
        status = 500;
        return true;
    }
    const bool local = is_local(source);
    if (g_fatal_mode && !local) {
        status = 503;
        return true;
    }
    ++g_request_count;
    {
        Statement record(kRecordRequestSql);
        const int rc = record.bind(guid).step(SQLITE_DONE);
        if (rc == SQLITE_DONE)
            return false; // new: processed, its status null meanwhile
        const bool repeated =
            (rc & 0xFF) == SQLITE_CONSTRAINT && std::strcmp(record.failed(), "step") == 0;
        if (!repeated) {
            log_error("Failed to record guid \"%s\" (%s) with error %d: %s", shown(guid).c_str(),
                      record.failed(), rc, record.error());
            status = 500;
            return true;
        }
    }

    // A repeated delivery.
    ++g_duplicate_count;
    if (discard && !local) {
        status = 204;
        reply = kEmptyResponse;
        return true;
    }
    Statement fetch(kFetchRequestSql);
    if (fetch.bind(guid).step(SQLITE_ROW) == SQLITE_ROW) {
        const int stored = fetch.column_int(0); // null (still running) reads 0
        if (local && !is_success(stored))
            return false; // run again; its row is updated afterwards
        if (stored < 1) {
            status = 503;
            return true;
        }
        status = stored;
        reply = fetch.column_text(1);
        return true;
    }
    // No row (it went meanwhile), or a failure.
    log_error("Failed to fetch guid \"%s\" (%s) with error %d: %s", shown(guid).c_str(),
              fetch.failed(), fetch.result(), fetch.error());
    status = 500;
    return true;
}

void finish_request_guid(const std::string& guid, int& status, std::string& reply, bool discard,
                         const char* source, const char* text, bool sent) {
    const bool local = is_local(source);
    const bool success = is_success(status);
    if (g_database == nullptr) {
        log_error("Failed to update guid \"%s\": no database", shown(guid).c_str());
    } else {
        // A request from outside that failed before it reached a runtime
        // process left nothing behind: forget it, so that a later delivery
        // runs it.
        const bool forget = !success && !sent && !local;
        Statement statement(forget ? kDeleteRequestSql : kUpdateRequestSql);
        if (!forget)
            statement.bind(static_cast<std::int64_t>(status)).bind(reply);
        if (statement.bind(guid).step(SQLITE_DONE) != SQLITE_DONE)
            log_error("Failed to %s guid \"%s\" (%s) with error %d: %s",
                      forget ? "delete" : "update", shown(guid).c_str(), statement.failed(),
                      statement.result(), statement.error());
    }

    if (!sent || success)
        return;
    const bool refused = status >= 400 && status <= 499;
    {
        std::lock_guard<std::mutex> lock(g_fatal_mutex);
        const std::string folder = native_setting_folder(g_request_folder);
        if (!refused) {
            enter_fatal_mode();
            create_fatal_marker(folder);
        }
        if (guid_names_file(guid))
            write_error_file(folder + guid + (refused ? ".ERR" : ".FTL"), text ? text : "");
    }
    if (discard && !local) {
        status = 204;
        reply = kEmptyResponse;
    }
}

void check_fatal_mode() {
    std::lock_guard<std::mutex> lock(g_fatal_mutex);
    std::vector<platform::FolderEntry> found;
    const platform::WinError err =
        platform::find_files(native_setting_folder(g_request_folder), kFatalMarkerName, found);
    if (err == platform::winerr::Success) {
        enter_fatal_mode();
    } else if (err == platform::winerr::FileNotFound || err == platform::winerr::PathNotFound) {
        if (g_fatal_mode.exchange(false))
            log_message_id(kEventInformation, kEventIdModeLeft, "%s", kLeavingFatal);
    }
    // A folder that cannot be read tells nothing about the marker: the mode
    // stays as it is.
}
