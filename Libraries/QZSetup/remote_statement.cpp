/*
 * Turns statement calls into requests on the owning database's connection and the replies into
 * rows. Bind and Reset only append items to parameters_; Step lets RunBatch send them once no row
 * is buffered, and DecodeRow then moves one buffered row at a time into columns_, where GetColumn
 * reads it. status_ steers this: MoreData makes Step send a run, while Ok lets it serve what is
 * left of the batch first. A successful Prepare has to come before the first Step, because it
 * sizes columns_.
 */
#include "QZSetup/remote_statement.h"

#include "QZSetup/remote_database.h"
#include "QZSetup/remote_statement_table.h"

#include "orv/sql/sql_wire_value.h"
#include "orv/wire/protocol.h"

namespace qzsetup {

using orv::Status;
namespace status = orv::status;
namespace wire = orv::wire;

COrvRemoteStatement::~COrvRemoteStatement() {
    COrvRemoteStatement::Finalize();
}

Status COrvRemoteStatement::Fail(Status s, const std::string& text) {
    status_ = s;
    // The text goes in as an argument, not as the format, so a percent sign in a server message is
    // printed as it stands.
    SetErrorText("%s", text.c_str());
    return s;
}

Status COrvRemoteStatement::Prepare(const char* sql) {
    Finalize();
    // The slot is taken before the request is built because its number is sent as the statement
    // handle.
    index_ = RemoteStatementTable::Take(this);
    if (index_ == kNotPrepared)
        return Fail(status::OutOfMemory, wire::kOutOfMemoryText);

    // A null request is not answered here: WaitReply runs either way and its status decides.
    if (orv::Ccombuffer* request = owner_.NewRequest())
        wire::EncodeStmtOpen(*request, {owner_.Handle(), index_, sql != nullptr ? sql : ""});
    std::string text;
    if (const Status s = owner_.WaitReply(&text); s != status::Ok)
        return Fail(s, text);
    wire::StmtOpenReply counts;
    if (!wire::ReadStmtOpenReply(owner_.Reply(), counts))
        return Fail(owner_.ProtocolError(&text), text);
    parameterCount_ = counts.parameters;
    columnCount_ = counts.columns;
    // resize alone would keep the values of an earlier preparation; clearing first makes every
    // column start as NULL.
    columns_.clear();
    columns_.resize(counts.columns);
    status_ = status::MoreData;
    return status::Ok;
}

Status COrvRemoteStatement::Bind(int index, const orv::OrvField& field,
                                 const std::uint8_t* bytes) {
    // The index is already in the buffer when the codec runs, so a failure must cut back to this
    // length or a stray index would travel with the next run.
    const std::uint32_t before = parameters_.Length();
    parameters_.WriteU16(static_cast<std::uint16_t>(index));
    SqlSendField value(parameters_);
    Status s = field.FromRecord(&value, bytes);
    // The field setters return nothing, so a value too long for the wire shows up only in
    // Result().
    if (s == status::Ok)
        s = value.Result();
    if (s != status::Ok) {
        parameters_.SetLength(before);
        SetErrorText("Failed to set parameter %d with error %d", index + 1, static_cast<int>(s));
    }
    return s;
}

void COrvRemoteStatement::RunBatch() {
    owner_.BeginStep();
    if (orv::Ccombuffer* request = owner_.NewRequest()) {
        wire::EncodeStmtRun(*request, index_);
        request->WriteBytes(parameters_.Data(), parameters_.Length());
        wire::EncodeStmtExecute(*request);
    }
    // The waiting items are now copied into the request; keeping them would send them again with
    // the next batch.
    parameters_.Clear();
    rows_.Clear();

    std::string text;
    Status s = owner_.WaitReply(&text);
    // Replies of MoreData, MoreData, Ok append three frames. Any other status ends the loop
    // without appending its reply, but rows from earlier frames stay buffered.
    while (s == status::Ok || s == status::MoreData) {
        orv::Ccombuffer& reply = owner_.Reply();
        rows_.WriteBytes(reply.Data() + reply.ReadOffset(), reply.Remaining());
        if (s == status::Ok)
            break;
        // The batch goes on: its next frame comes without a request.
        s = owner_.WaitReply(&text);
    }
    owner_.EndStep();

    status_ = s;
    if (s != status::Ok && s != status::EndOfFile)
        SetErrorText("%s", text.c_str());
    // An interrupt overrides whatever status the batch ended with, and its buffered rows are
    // dropped.
    if (owner_.InterruptSent()) {
        rows_.Clear();
        status_ = status::EndOfFile;
    }
}

Status COrvRemoteStatement::DecodeRow() {
    // If the bytes stayed in rows_, each later Step would find them and report a row again.
    if (columns_.empty()) {
        // Row data for a statement without columns: nothing to decode it into.
        rows_.Clear();
        return status::Ok;
    }
    bool lost = false;
    for (SqlReceiveField& column : columns_) {
        orv::ReadSqlValue(rows_, &column);
        lost = lost || column.CopyFailed();
    }
    if (lost) {
        rows_.Clear();
        return Fail(status::OutOfMemory, wire::kOutOfMemoryText);
    }
    return status::Ok;
}

// With a batch of two rows ending in Ok, the first two calls decode them and the third finds the
// buffer empty and runs the next batch. If that brings EndOfFile without rows, later calls return
// it without a request until Reset.
Status COrvRemoteStatement::Step() {
    if (status_ == status::Ok && rows_.Remaining() == 0)
        status_ = status::MoreData; // the next batch
    if (status_ == status::MoreData)
        RunBatch();
    // An end or error that arrived behind buffered rows is held back until those rows have been
    // served.
    if (rows_.Remaining() == 0)
        return status_;
    return DecodeRow();
}

Status COrvRemoteStatement::GetColumn(int index, const orv::OrvField& field,
                                      std::uint8_t* buffer) {
    Status s = status::NotSupported;
    if (index >= 0 && static_cast<std::size_t>(index) < columns_.size())
        s = field.ToRecord(&columns_[static_cast<std::size_t>(index)], buffer);
    if (s != status::Ok)
        SetErrorText("Failed to get column %d with error %d", index + 1, static_cast<int>(s));
    return s;
}

Status COrvRemoteStatement::Reset() {
    rows_.Clear();
    if (index_ == kNotPrepared)
        return status::Ok;
    // The reset is queued among the bindings in call order, so values bound after it also follow
    // it in the request.
    parameters_.WriteU16(wire::kStmtReset);
    status_ = status::MoreData;
    return status::Ok;
}

void COrvRemoteStatement::Finalize() {
    if (index_ != kNotPrepared) {
        if (orv::Ccombuffer* request = owner_.NewRequest()) {
            wire::EncodeHandleRequest(*request, wire::Opcode::StmtClose, {index_});
            std::string ignored;
            // The close is waited for before the slot is freed; otherwise another statement could
            // take the same handle too early.
            owner_.WaitReply(&ignored);
        }
        RemoteStatementTable::Free(index_);
        index_ = kNotPrepared;
    }
    parameters_.Clear();
    rows_.Clear();
    status_ = kNotPreparedStatus;
}

} // namespace qzsetup
