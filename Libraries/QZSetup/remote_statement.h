// COrvRemoteStatement: a statement prepared and run by the database manager
// server that holds its COrvRemoteDatabase. Its slot in the process's
// RemoteStatementTable is its statement handle on the server.
//
// Bindings and resets wait in the parameter buffer and travel with the next
// StmtRun, which ends with the run item; the server keeps bindings across
// resets. Rows arrive in batches (a reply with status 401 says another frame
// of the batch follows) and wait in the row buffer; a step decodes one row
// into the columns and asks the server only when the buffer is empty.
//
// Status: 3 not prepared, 401 ready to run, 0 a batch was received, 9 no more
// rows, anything else the last error. The statement must be finalised (or
// destroyed) before its database closes.
#pragma once

#include "QZSetup/remote_sql_fields.h"

#include "orv/sql/orv_database.h"
#include "orv/wire/combuffer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qzsetup {

class COrvRemoteDatabase;

class COrvRemoteStatement final : public orv::COrvStatement {
public:
    static constexpr std::uint16_t kNotPrepared = 0xFFFF;

    // `owner` must outlive the statement.
    explicit COrvRemoteStatement(COrvRemoteDatabase& owner) : owner_(owner) {}
    // Finalises.
    ~COrvRemoteStatement() override;

    // True while the statement holds a slot (also after a failed Prepare).
    bool IsOpen() const override { return index_ != kNotPrepared; }
    // Finalises any earlier preparation, takes a slot and has the server
    // prepare `sql` under it. A failed Prepare keeps its slot until Finalize.
    orv::Status Prepare(const char* sql) override;
    // Appends the binding of parameter `index` (0-based) to the parameter
    // buffer. A value the codec refuses, or one the wire cannot carry (a text
    // or blob over 65535 bytes), leaves the buffer as it was and answers the
    // status with "Failed to set parameter %d with error %d".
    orv::Status Bind(int index, const orv::OrvField& field, const std::uint8_t* bytes) override;
    // 0 a row is in the columns, 9 no more rows (or interrupted), otherwise
    // the error. A StmtRun longer than one frame answers 22 and sends nothing.
    orv::Status Step() override;
    // The column `index` of the current row through `field` into `buffer`;
    // an index outside the row answers 1. A failure sets "Failed to get
    // column %d with error %d".
    orv::Status GetColumn(int index, const orv::OrvField& field, std::uint8_t* buffer) override;
    // Drops the rows left and queues a reset; the next step runs anew.
    orv::Status Reset() override;
    // Closes the statement on the server (its answer is not looked at) and
    // frees the slot.
    void Finalize() override;

    // The slot and server handle, kNotPrepared without one.
    std::uint16_t Index() const { return index_; }
    orv::Status CurrentStatus() const { return status_; }

private:
    static constexpr orv::Status kNotPreparedStatus = orv::status::NotOpen;

    // Records a failure: its status and text.
    orv::Status Fail(orv::Status s, const std::string& text);
    // Sends StmtRun with the waiting items and collects one batch of rows.
    void RunBatch();
    // Decodes the next row of the row buffer into the columns.
    orv::Status DecodeRow();

    COrvRemoteDatabase& owner_;
    std::uint16_t index_ = kNotPrepared;
    orv::Ccombuffer parameters_;
    orv::Ccombuffer rows_;
    std::vector<SqlReceiveField> columns_;
    orv::Status status_ = kNotPreparedStatus;
};

} // namespace qzsetup
