/*
 * Turns a printf-style call into one masked line on standard output, one call of the sink and, for
 * some events, one row in dx_log. The variadic front ends all end in log_event, which formats,
 * masks and prints, then hands the masked text to record_event. That function can also be called
 * directly, so it masks and resolves the id itself before it reports and stores. A failed store
 * logs through the same path again, one level deep.
 */
#include "event_log.h"

#include "daemon_database.h"
#include "daemon_text.h"
#include "log_mask.h"

#include <cstdio>
#include <mutex>
#include <sqlite3.h>
#include <utility>

namespace {

EventLogSink g_event_log_sink;
// The sink is called by one thread at a time: the network, worker and main
// threads log at once, and the service's event writer keeps state of its own.
std::mutex g_event_log_sink_lock;

// An id given by the caller passes unchanged; only kEventIdDefault is looked up. Type 2 with the
// default id gives 0x80000001, and an unknown type such as 9 counts as information.
std::uint32_t ResolveId(std::uint16_t type, std::uint32_t id) {
    if (id != kEventIdDefault)
        return id;
    switch (type) {
    case kEventError:
        return kEventIdError;
    case kEventWarning:
        return kEventIdWarning;
    default:
        return kEventIdInformation;
    }
}

const char kInsertLogSql[] = "INSERT INTO dx_log (\t\"time\",\t\"message\",\t\"event_type\",\t"
                             "\"event_id\") VALUES (\tstrftime('%s', 'now'),\t?,\t?,\t?);";

const char kReadLogSql[] = "SELECT * FROM dx_log WHERE \"time\" >= strftime('%s', 'now', "
                           "'-2 days') ORDER BY \"time\" DESC, rowid DESC LIMIT 500;";

// Stores one event. Its failures are logged with kEventIdLogFailure, which is
// never stored, so a failing table cannot make the logging recurse.
void StoreEvent(const char* message, std::uint16_t type, std::uint32_t id) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(g_database, kInsertLogSql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        log_message_id(kEventError, kEventIdLogFailure,
                       "Failed to record log \"%s\" (prepare) with error %d: %s", message, rc,
                       sqlite3_errmsg(g_database));
        sqlite3_finalize(stmt);
        return;
    }
    // The chain stops at the first bind that fails, with its code in rc. The id is bound as 64
    // bits because 0xC0000002 is 3221225474, above the largest signed 32-bit value.
    if ((rc = sqlite3_bind_text(stmt, 1, message, -1, SQLITE_TRANSIENT)) != SQLITE_OK ||
        (rc = sqlite3_bind_int(stmt, 2, type)) != SQLITE_OK ||
        (rc = sqlite3_bind_int64(stmt, 3, static_cast<sqlite3_int64>(id))) != SQLITE_OK) {
        log_message_id(kEventError, kEventIdLogFailure,
                       "Failed to record log \"%s\" (bind) with error %d: %s", message, rc,
                       sqlite3_errmsg(g_database));
        sqlite3_finalize(stmt);
        return;
    }
    rc = sqlite3_step(stmt);
    if (rc != SQLITE_DONE)
        log_message_id(kEventError, kEventIdLogFailure,
                       "Failed to record log \"%s\" (step) with error %d: %s", message, rc,
                       sqlite3_errmsg(g_database));
    sqlite3_finalize(stmt);
}

} // namespace

void set_event_log_sink(EventLogSink sink) {
    const std::lock_guard<std::mutex> lock(g_event_log_sink_lock);
    g_event_log_sink = std::move(sink);
}

// A warning is stored whatever its id, and the two ids named last are stored whatever their type:
// type 4 with id 3 is stored, type 4 with 0x40000000 is not.
bool event_is_stored(std::uint16_t type, std::uint32_t id) {
    return (type == kEventError && id != kEventIdLogFailure) || type == kEventWarning ||
           id == kEventIdDownloaded || id == kEventIdModeLeft;
}

void record_event(const char* message, std::uint16_t type, std::uint32_t id) {
    const std::string masked = mask_secrets(message ? message : "");
    id = ResolveId(type, id);
    {
        // Held for the sink call alone. StoreEvent may log a failure and so enter record_event
        // again on this thread; with the lock still held, that call would block on a mutex that is
        // not recursive. For the same reason the sink must not log through these functions.
        const std::lock_guard<std::mutex> lock(g_event_log_sink_lock);
        if (g_event_log_sink)
            g_event_log_sink(masked.c_str(), type, id);
    }
    if (g_database == nullptr || !event_is_stored(type, id))
        return;
    StoreEvent(masked.c_str(), type, id);
}

bool log_event(const char* format, va_list args, std::uint16_t type, std::uint32_t id) {
    char buffer[kLogBufferSize];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    // Masking follows formatting, so that it also sees secrets that came in through the arguments.
    const std::string masked = mask_secrets(buffer);
    // One write per line, so that lines of different threads do not interleave.
    const std::string line = masked + '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    record_event(masked.c_str(), type, id);
    return true;
}

bool log_error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    log_event(format, args, kEventError, kEventIdDefault);
    va_end(args);
    return true;
}

bool log_message(std::uint16_t type, const char* format, ...) {
    va_list args;
    va_start(args, format);
    log_event(format, args, type, kEventIdDefault);
    va_end(args);
    return true;
}

bool log_message_id(std::uint16_t type, std::uint32_t id, const char* format, ...) {
    va_list args;
    va_start(args, format);
    log_event(format, args, type, id);
    va_end(args);
    return true;
}

void read_event_log(std::string& out) {
    if (g_database == nullptr)
        return;
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(g_database, kReadLogSql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        log_error("Failed to read log (prepare) with error %d: %s", rc, sqlite3_errmsg(g_database));
        sqlite3_finalize(stmt);
        return;
    }
    out += "<log>\r\n";
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const int columns = sqlite3_column_count(stmt);
        for (int c = 0; c < columns; ++c) {
            // The text belongs to the statement and is valid until the next step, so it is copied
            // out at once. A NULL column adds an empty field, which keeps the number of tabs per
            // row.
            const unsigned char* text = sqlite3_column_text(stmt, c);
            append_xml_escaped(out, text ? reinterpret_cast<const char*>(text) : "");
            out += c + 1 < columns ? "\t" : "\r\n";
        }
    }
    if (rc != SQLITE_DONE)
        log_error("Failed to read log (step) with error %d: %s", rc, sqlite3_errmsg(g_database));
    out += "</log>\r\n";
    sqlite3_finalize(stmt);
}
