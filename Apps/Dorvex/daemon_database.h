// Dorvex.db, the daemon's own SQLite database: one connection for the whole
// process, used by every thread (serialized mode). Tables: dx_config (settings
// of the mail sender), dx_log (the stored event log) and dx_requests (the
// unique-request store).
#pragma once

#include <cstdint>

struct sqlite3;

// The connection; null when SQLite gave none or after close_daemon_database.
// A connection whose open failed is kept: it fails every later statement.
extern sqlite3* g_database;

// The database's file name, relative to the current folder (the program's).
inline constexpr char kDaemonDatabaseName[] = "Dorvex.db";

// The creation statements of dx_config and dx_log with its index, and of the
// request store dx_requests with its index.
extern const char kDaemonTablesSql[];
extern const char kRequestStoreSql[];

// Opens Dorvex.db in serialized mode, sets the busy timeout to timeout_seconds
// (capped to the largest timeout SQLite takes) and creates the first tables;
// failures are logged.
void open_daemon_database(std::uint32_t timeout_seconds);

// Creates the request store's table when a connection exists; failures are
// logged.
void create_request_store();

// Closes the connection and clears g_database.
void close_daemon_database();
