/*
 * Runs a session's SQL on SQLite: it opens the connection, lets a long statement be stopped, and
 * turns rows into reply frames. A statement's step goes through BeginStep, which clears the stop
 * flags; SQLite then calls ProgressCallback from inside the step, and Poll answers non-zero to
 * abort it. StepAndWriteRow measures the row a step yields, settles the batch status from counters
 * kept across calls, and only then writes. Prepare and Reset restart those counters.
 */
#include "orv_server_database.h"

#include "server_state.h"
#include "session.h"

#include "orv/sql/orv_vtab.h"
#include "orv/sql/sql_wire_value.h"
#include "orv/wire/protocol.h"
#include "platform/timing.h"

#include <limits>

namespace orvs {

namespace status = orv::status;

COrvServerDatabase::COrvServerDatabase(const char* path, orv::Cfhandlefactory* factory,
                                       Csession* session)
    : COrvLocalDatabase(path, factory), session_(session) {
    SetConfined(true);
    // Below a root the path comes from the check with every link resolved.
    SetRefuseLinks(DatabaseRootFolder() != nullptr);
}

COrvServerDatabase::~COrvServerDatabase() = default;

orv::Status COrvServerDatabase::Open() {
    const orv::Status s = COrvLocalDatabase::Open();
    if (s != status::Ok) {
        Close();
        return s;
    }
    // Installed only after a successful open, since the handler needs a live connection.
    SetProgressHandler(&COrvServerDatabase::ProgressCallback, this);
    lastPoll_ = platform::tick_count();
    return status::Ok;
}

void COrvServerDatabase::BeginStep() {
    // lastPoll_ is left alone, so a run of short steps shares one interval instead of each
    // restarting it.
    interrupt_ = 0;
    stopping_ = false;
    COrvLocalDatabase::BeginStep();
}

std::string COrvServerDatabase::RecordFilePath(const std::string& folder,
                                               const std::string& file) const {
    const std::string native = orv::NativeRecordFilePath(folder, file);
    // An empty native path is passed on as the refusal and never reaches the root check.
    return native.empty() ? native : ResolveClientPath(native.c_str());
}

int COrvServerDatabase::ProgressCallback(void* database) {
    return static_cast<COrvServerDatabase*>(database)->Poll();
}

int COrvServerDatabase::Poll() {
    if (!IsBusy())
        return 0;
    // Once the session has ended the step, later callbacks repeat the answer without polling it
    // again.
    if (stopping_)
        return 1;
    const std::uint32_t now = platform::tick_count();
    // The signed difference survives the tick counter's wrap: from 0xFFFFFFF0 to 0x100 gives 272,
    // so a poll is due. Exactly 200 is still too early.
    if (static_cast<std::int32_t>(now - lastPoll_) <= kPollIntervalMs)
        return static_cast<int>(interrupt_);
    lastPoll_ = now;
    if (session_ != nullptr && !session_->PollDuringStatement()) {
        stopping_ = true;
        return 1;
    }
    // Read after the poll, so an interrupt served during it stops the statement in this same
    // callback.
    return static_cast<int>(interrupt_);
}

// Back to a batch of one, so the first row is answered with Ok at once.
void COrvServerStatement::StartBatches() {
    batchSize_ = 1;
    rowsInBatch_ = 0;
    bytesInBatch_ = 0;
}

orv::Status COrvServerStatement::Prepare(const char* sql) {
    StartBatches();
    return COrvLocalStatement::Prepare(sql);
}

orv::Status COrvServerStatement::Reset() {
    StartBatches();
    return COrvLocalStatement::Reset();
}

orv::Status COrvServerStatement::StepAndWriteRow(orv::Ccombuffer& reply) {
    // Without a row nothing is written and the batch counters stay as they were.
    const orv::Status stepped = Step();
    if (stepped != status::Ok)
        return stepped;

    // The row's frame: status, then per column a type code and its data.
    std::size_t size = sizeof(std::uint32_t);
    // Measured before any write, so a refused row leaves the reply untouched. An integer and the
    // text "abc" take 4 + 10 + 7 = 21 bytes.
    for (int i = 0; i < columnCount_; ++i) {
        switch (sqlite3_column_type(statement_, i)) {
        case SQLITE_INTEGER:
        case SQLITE_FLOAT:
            size += 2 + 8;
            break;
        case SQLITE_TEXT:
            // Fetched first because the conversion to UTF-8 it may cause can change the byte
            // count.
            sqlite3_column_text(statement_, i);
            size += 2 + 2 + static_cast<std::size_t>(sqlite3_column_bytes(statement_, i));
            break;
        case SQLITE_BLOB:
            sqlite3_column_blob(statement_, i);
            size += 2 + 2 + static_cast<std::size_t>(sqlite3_column_bytes(statement_, i));
            break;
        default:
            size += 2;
            break;
        }
    }
    if (size > orv::wire::kMaxPayload) {
        // Refused rather than cut: the batch ends here, and the next run goes
        // on with the next row.
        rowsInBatch_ = 0;
        bytesInBatch_ = 0;
        // SQLite formats the text: its printf has no %zu.
        SetErrorText("Row of %llu bytes does not fit a reply (at most %u bytes)",
                     static_cast<unsigned long long>(size),
                     static_cast<unsigned>(orv::wire::kMaxPayload));
        return status::BufferTooSmall;
    }

    const std::uint32_t cap = SqlReadAheadCap();
    orv::Status result = status::Ok;
    ++rowsInBatch_;
    // With small rows, row 1 ends its batch and the size becomes 2; row 2 answers MoreData, row 3
    // Ok, and the size becomes 4. The limit stops doubling at 2^30, before the signed value would
    // overflow.
    if (rowsInBatch_ >= batchSize_) {
        if (bytesInBatch_ < cap && batchSize_ <= std::numeric_limits<std::int32_t>::max() / 2)
            batchSize_ *= 2;
        rowsInBatch_ = 0;
        bytesInBatch_ = 0;
    } else if (bytesInBatch_ < cap) {
        result = status::MoreData;
    } else {
        // At the cap the batch ends early with Ok, and batchSize_ keeps its value.
        rowsInBatch_ = 0;
        bytesInBatch_ = 0;
    }

    orv::wire::WriteRowStatus(reply, result);
    for (int i = 0; i < columnCount_; ++i) {
        // The types still match the measuring pass, because each value was read there as its own
        // type.
        switch (sqlite3_column_type(statement_, i)) {
        case SQLITE_INTEGER:
            orv::WriteSqlInt64(reply, sqlite3_column_int64(statement_, i));
            break;
        case SQLITE_FLOAT:
            orv::WriteSqlDouble(reply, sqlite3_column_double(statement_, i));
            break;
        case SQLITE_TEXT:
            orv::WriteSqlText(reply, sqlite3_column_text(statement_, i),
                              static_cast<std::size_t>(sqlite3_column_bytes(statement_, i)));
            break;
        case SQLITE_BLOB:
            orv::WriteSqlBlob(reply, sqlite3_column_blob(statement_, i),
                              static_cast<std::size_t>(sqlite3_column_bytes(statement_, i)));
            break;
        default:
            orv::WriteSqlNull(reply);
            break;
        }
    }
    bytesInBatch_ += static_cast<std::uint32_t>(size);
    return result;
}

} // namespace orvs
