#pragma once

// The SQL database and statement of a server session.
//
// A COrvServerDatabase is a session's SQLite connection on a database below
// the database root. It is confined (no ATTACH, no process-wide settings; see
// COrvLocalDatabase), opens the checked path it is given and, with a root,
// refuses a path that has become a symbolic link since the check. Its "orv"
// tables open their record files through the session's handle factory, after
// the same root check a client path gets (RecordFilePath), at every connect:
// a declaration stored in the database was written by a client too.
//
// While one of its statements steps, SQLite calls ProgressCallback every 1000
// virtual-machine instructions; at most every 200 ms the callback lets the
// session look at the requests that have arrived meanwhile (see
// Csession::PollDuringStatement): an interrupt of the session's databases is
// served, anything that would act on the session is not, and the statement
// stops.
//
// A COrvServerStatement writes its rows as StmtRun reply frames in batches
// that double in rows while they stay below the SQL read-ahead cap in bytes.

#include "orv/sql/orv_local_database.h"
#include "orv/wire/combuffer.h"

#include <cstdint>
#include <memory>
#include <string>

namespace orvs {

class Csession;

class COrvServerDatabase : public orv::COrvLocalDatabase {
public:
    // The least time between two looks at the session's waiting requests.
    static constexpr std::int32_t kPollIntervalMs = 200;

    // `path` is the path the root check answered; `factory` the session's
    // handle factory; `session` the owner, whose waiting requests a running
    // statement serves (null: none are read).
    COrvServerDatabase(const char* path, orv::Cfhandlefactory* factory, Csession* session);
    ~COrvServerDatabase() override;

    // COrvLocalDatabase::Open, then the progress callback is installed. A
    // failed open leaves the object closed (its connection, if SQLite made
    // one, is closed again).
    orv::Status Open() override;
    bool IsOpen() const { return Connection() != nullptr; }
    // Interrupt flag 0, busy.
    void BeginStep() override;
    // The record file `folder` + `file` as the root check answers it; empty
    // (the table fails with 11) when it is refused.
    std::string RecordFilePath(const std::string& folder, const std::string& file) const override;

    // DbInterrupt: the running step of this database stops at the next
    // callback; a flag set while nothing runs is cleared by the next step.
    void Interrupt() { interrupt_ = 1; }

    static int ProgressCallback(void* database);

private:
    int Poll();

    Csession* session_;
    std::uint32_t interrupt_ = 0;
    std::uint32_t lastPoll_ = 0;
    // Set when a look at the session's requests ended the step; cleared when
    // the next step begins.
    bool stopping_ = false;
};

class COrvServerStatement : public orv::COrvLocalStatement {
public:
    explicit COrvServerStatement(COrvServerDatabase& owner) : COrvLocalStatement(owner) {}

    // Batch size 1, counters 0, then COrvLocalStatement::Prepare.
    orv::Status Prepare(const char* sql) override;
    // Batch size 1, counters 0, then the statement back to its start.
    orv::Status Reset() override;

    // One step and, for a row, its frame appended to `reply`: u32 status (401
    // while the batch goes on, 0 for its last row), then one SQL wire value
    // per column. 9 at the end of the rows or after an interrupt; 5 for a
    // duplicate key; 22 with an error text for a row too long for a frame
    // (nothing is written, the batch ends and the next run goes on with the
    // next row); another status with an error text for a failure.
    orv::Status StepAndWriteRow(orv::Ccombuffer& reply);

    COrvServerDatabase& Database() const { return static_cast<COrvServerDatabase&>(owner_); }
    int BatchSize() const { return batchSize_; }

private:
    void StartBatches();

    std::int32_t batchSize_ = 1;
    std::int32_t rowsInBatch_ = 0;
    std::uint32_t bytesInBatch_ = 0;
};

} // namespace orvs
