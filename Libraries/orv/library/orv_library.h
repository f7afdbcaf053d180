// Start-up and release of the record-file library.
//
// OrvInit and OrvExit bracket every use of the library in a process and are
// reference counted: the server's run, every SQL database opened in this
// process and every registration of the "orv" SQL module hold a reference.
// The first OrvInit builds the CRC table, locates orv.ini, attaches the
// library's error log to the SQL layer and (in a program that owns SQLite)
// sets SQLite to multi-thread mode and initialises it. The last OrvExit closes
// every client connection, shuts SQLite down and releases the page buffers.
// A later OrvInit starts again from scratch.
//
// The first and the last transition are serialised: a thread that takes a
// reference while another is tearing down waits and then initialises anew. An
// OrvExit without a matching OrvInit does nothing (the count never goes below
// 0). OrvInit belongs to each program's flavour of the library; OrvExit is
// shared.
#pragma once

namespace orv {

// Takes one reference; returns 1.
int OrvInit();
// Drops one reference.
void OrvExit();

// OrvExit for code that SQLite calls back, above all the "orv" module's
// destructor, which runs while SQLite frees a connection. SQLite must not be
// shut down there: when this drops the last reference, everything else is
// released and the shutdown waits until the same thread calls
// FinishSqliteShutdown after its SQLite call has returned.
void OrvExitInsideSqlite();

// Called by the SQL layer right after each call into SQLite that may free a
// connection (close and finalize). Shuts SQLite down when this thread dropped
// the last reference from inside SQLite and nobody has taken one since.
void FinishSqliteShutdown();

namespace library {

// What a flavour's OrvInit asks of the shared start-up. A program that shares
// SQLite with its host never configures or shuts it down. `afterStartUp`, when
// set, runs at the end of every first start-up (the configuration file has
// been located by then); the client reads its configuration there.
struct StartOptions {
    bool ownsSqlite = true;
    void (*afterStartUp)() = nullptr;
};
void Acquire(const StartOptions& options);

// For tests: the current reference count, and how many times the library has
// been started up and torn down since the process began.
int ReferenceCount();
unsigned StartCount();
unsigned TeardownCount();
// True while a shutdown of SQLite waits for FinishSqliteShutdown.
bool SqliteShutdownPending();

} // namespace library
} // namespace orv
