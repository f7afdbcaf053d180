// The session's SQL requests: its tables of databases and statements (indexed
// by handles the client chooses), the row batches of a running statement, and
// the requests a session serves while one runs.
#include "orv_server_database.h"
#include "server_state.h"
#include "session.h"

#include "orv/sql/sql_field.h"
#include "orv/sql/sql_wire_value.h"
#include "orv/wire/protocol.h"

#include <cinttypes>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <utility>

namespace orvs {

namespace wire = orv::wire;
namespace status = orv::status;

namespace {

// Runs SQL for the client on two tables, databases_ and statements_. The order is DbOpen,
// StmtOpen, StmtRun, then the closes; a statement refers to its database, so DbClose drops the
// statements first. StmtRun binds parameters from request_ and then steps, sending rows through
// reply_. While a statement runs, PollDuringStatement reads further messages and notes what it
// cannot throw in pollFailure_ or invalidDuringStatement_, which RaiseStatementStop turns into an
// exception after the step.
constexpr const char* kInvalidDatabasePath = wire::kInvalidDatabasePathText;
constexpr const char* kDatabaseAlreadyOpen = wire::kDatabaseAlreadyOpenText;
constexpr const char* kStatementAlreadyOpen = "Statement already open";
constexpr const char* kOutOfMemory = wire::kOutOfMemoryText;
constexpr const char* kInvalidDuringStatement =
    "Invalid request processed during long-running operation";

// A failing reply that carries the object's text only when it has one.
void WriteFailureWithText(orv::Ccombuffer& reply, orv::Status s, const char* text) {
    if (text != nullptr)
        wire::WriteFailure(reply, s, text);
    else
        wire::WriteStatus(reply, s);
}

// 0 for a free slot, else a number that tells the objects apart.
template <class T>
long Identity(const std::unique_ptr<T>& slot) {
    return static_cast<long>(reinterpret_cast<std::intptr_t>(slot.get()));
}

// Sets a dump counter when the handler returns, whatever way it returns (the
// dumps written on the way show the value before).
class SetOnReturn {
public:
    SetOnReturn(std::uint16_t& counter, std::uint16_t value) : counter_(counter), value_(value) {}
    // Being a destructor, it also runs when the handler is left by an exception that is caught
    // further up.
    ~SetOnReturn() { counter_ = value_; }
    SetOnReturn(const SetOnReturn&) = delete;
    SetOnReturn& operator=(const SetOnReturn&) = delete;

private:
    std::uint16_t& counter_;
    std::uint16_t value_;
};

} // namespace

// Lists both tables whichever kind of handle was asked for, because a failing StmtOpen can be due
// to either its database or its statement slot.
void Csession::dumpDbHandles(const char* requestName, int requestedHandle) {
    ErrorLog().Log("[dumpDbHandles:%s:%s] lastDbOpen=%d lastDbClose=%d lastStmtOpen=%d "
                   "lastStmtClose=%d db.size=%zu stmt.size=%zu requestedHandle=%d",
                   requestName, id_.c_str(), lastDbOpen_, lastDbClose_, lastStmtOpen_,
                   lastStmtClose_, databases_.size(), statements_.size(), requestedHandle);
    for (std::size_t i = 0; i < databases_.size(); ++i)
        ErrorLog().Log("[dumpDbHandles:%s:%s] db.index=%d handle=%ld", requestName, id_.c_str(),
                       static_cast<int>(i), Identity(databases_[i]));
    for (std::size_t i = 0; i < statements_.size(); ++i)
        ErrorLog().Log("[dumpDbHandles:%s:%s] stmt.index=%d handle=%ld", requestName,
                       id_.c_str(), static_cast<int>(i), Identity(statements_[i]));
}

// Returns null for a handle past the table, an empty slot and a database that holds its slot but
// is not open. It writes no reply, which lets DbInterrupt stay silent where StmtOpen answers.
COrvServerDatabase* Csession::OpenDatabase(std::uint16_t handle) const {
    if (handle < databases_.size() && databases_[handle] && databases_[handle]->IsOpen())
        return databases_[handle].get();
    return nullptr;
}

// Puts a new object into the slot the client chose. On failure it returns null with the answer
// already in reply_. The object comes from a callable so that it is built only once the slot
// exists and is known to be free; a taken slot keeps its object.
template <class T, class Make>
T* Csession::TakeSlot(std::vector<std::unique_ptr<T>>& table, std::uint16_t handle,
                      const char* alreadyOpen, const char* dumpName, Make make) {
    try {
        // The table grows just far enough: handle 5 on a table of 2 makes it 6 long, with slots 2
        // to 5 empty. Objects already stored stay at their addresses, since only the owning
        // pointers move.
        if (handle >= table.size())
            table.resize(static_cast<std::size_t>(handle) + 1);
    } catch (const std::bad_alloc&) {
        wire::WriteFailure(reply_, status::OutOfMemory, kOutOfMemory);
        return nullptr;
    }
    if (table[handle]) {
        wire::WriteFailure(reply_, status::NotOpen, alreadyOpen);
        dumpDbHandles(dumpName, handle);
        return nullptr;
    }
    try {
        // If the allocation fails, the slot is still null and the client can try the same handle
        // again.
        table[handle] = make();
    } catch (const std::bad_alloc&) {
        wire::WriteFailure(reply_, status::OutOfMemory, kOutOfMemory);
        return nullptr;
    }
    return table[handle].get();
}

// The request name goes into the client's text and the dump name into the log. They differ in
// StmtOpen, where "StmtOpen(1)" marks a missing database and "StmtOpen(2)" a taken statement slot.
// Handle 4 on a table of 2 reads "Database not open {StmtOpen:4:2}".
void Csession::AnswerNotOpen(const char* what, const char* requestName, const char* dumpName,
                             std::uint16_t handle, std::size_t tableSize) {
    char text[96];
    std::snprintf(text, sizeof text, "%s not open {%s:%d:%zu}", what, requestName,
                  static_cast<int>(handle), tableSize);
    wire::WriteFailure(reply_, status::NotOpen, text);
    dumpDbHandles(dumpName, handle);
}

// Checks only that the slot is filled, so it also finds a statement whose Prepare failed;
// StmtClose relies on that to free such a slot.
COrvServerStatement* Csession::LookupStatement(const char* requestName, std::uint16_t handle) {
    if (handle < statements_.size() && statements_[handle])
        return statements_[handle].get();
    AnswerNotOpen("Statement", requestName, requestName, handle, statements_.size());
    return nullptr;
}

// Must be called while the database object still exists. Slots are emptied but not removed, so the
// handles of statements on other databases keep their meaning.
void Csession::CloseStatementsOf(const COrvServerDatabase* database) {
    for (auto& statement : statements_)
        if (statement && &statement->Database() == database)
            statement.reset();
}

void Csession::DbOpen() {
    wire::DbOpenRequest r;
    if (!wire::DecodeDbOpen(request_, r))
        return AnswerMalformed();
    const SetOnReturn last(lastDbOpen_, r.database);
    // The database opened is exactly the one the root check resolved.
    const std::string path = r.path.empty() ? std::string() : ResolveClientPath(r.path.c_str());
    // Refused before TakeSlot is called, so a bad path does not use up the handle.
    if (path.empty()) {
        wire::WriteFailure(reply_, status::BadFileName, kInvalidDatabasePath);
        return;
    }
    COrvServerDatabase* database = TakeSlot(databases_, r.database, kDatabaseAlreadyOpen, "DbOpen", [&] {
        return std::make_unique<COrvServerDatabase>(path.c_str(), &factory_, this);
    });
    if (database == nullptr)
        return;
    // A database whose open fails keeps its slot until DbClose.
    const orv::Status s = database->Open();
    if (s != status::Ok)
        WriteFailureWithText(reply_, s, database->ErrorText());
    else
        wire::WriteStatus(reply_, s);
}

void Csession::DbClose() {
    wire::HandleRequest r;
    if (!wire::DecodeHandleRequest(request_, r))
        return AnswerMalformed();
    const SetOnReturn last(lastDbClose_, r.handle);
    // The slot is tested directly and not through OpenDatabase, which would report a database
    // whose open failed as missing and leave its slot taken for good.
    if (r.handle >= databases_.size() || !databases_[r.handle])
        return AnswerNotOpen("Database", "DbClose", "DbClose", r.handle, databases_.size());
    // Statements still prepared on the database go first: they could not be
    // used without it.
    CloseStatementsOf(databases_[r.handle].get());
    databases_[r.handle].reset(); // its destructor closes it
    wire::WriteStatus(reply_, status::Ok);
}

void Csession::DbInterrupt() {
    // Never answered, not even when malformed or for a handle not open.
    wire::HandleRequest r;
    if (!wire::DecodeHandleRequest(request_, r))
        return;
    if (COrvServerDatabase* database = OpenDatabase(r.handle))
        database->Interrupt();
}

void Csession::StmtOpen() {
    wire::StmtOpenRequest r;
    if (!wire::DecodeStmtOpen(request_, r))
        return AnswerMalformed();
    const SetOnReturn last(lastStmtOpen_, r.statement);
    COrvServerDatabase* database = OpenDatabase(r.database);
    if (database == nullptr)
        return AnswerNotOpen("Database", "StmtOpen", "StmtOpen(1)", r.database, databases_.size());
    // The statement is built on a reference to the database and must not outlive it, which DbClose
    // ensures through CloseStatementsOf.
    COrvServerStatement* taken = TakeSlot(statements_, r.statement, kStatementAlreadyOpen, "StmtOpen(2)",
                                          [&] { return std::make_unique<COrvServerStatement>(*database); });
    if (taken == nullptr)
        return;
    // A statement that fails to compile keeps its slot until StmtClose.
    COrvServerStatement& statement = *taken;
    const orv::Status s = statement.Prepare(r.sql.c_str());
    if (s != status::Ok)
        WriteFailureWithText(reply_, s, statement.ErrorText());
    else
        wire::WriteStmtOpenReply(reply_, static_cast<std::uint16_t>(statement.ParameterCount()),
                                 static_cast<std::uint16_t>(statement.ColumnCount()));
}

void Csession::StmtClose() {
    wire::HandleRequest r;
    if (!wire::DecodeHandleRequest(request_, r))
        return AnswerMalformed();
    const SetOnReturn last(lastStmtClose_, r.handle);
    if (LookupStatement("StmtClose", r.handle) == nullptr)
        return;
    statements_[r.handle].reset();
    wire::WriteStatus(reply_, status::Ok);
}

// The request is a list of items: parameter numbers each followed by a value, resets, and an
// execute that ends the list. Items 0, 1 and execute bind the first two parameters and then start
// stepping.
void Csession::StmtRun() {
    std::uint16_t handle = 0;
    if (!wire::DecodeStmtRun(request_, handle))
        return AnswerMalformed();
    COrvServerStatement* statement = LookupStatement("StmtRun", handle);
    if (statement == nullptr)
        return;

    // Binds and resets, up to the run item.
    bool anyItem = false;
    for (;;) {
        std::uint16_t item = 0;
        // Running out of items is an error only when there were none. A request that just binds or
        // resets is complete without an execute and is answered Ok.
        if (!wire::NextStmtItem(request_, item)) {
            if (!anyItem)
                return AnswerMalformed();
            wire::WriteStatus(reply_, status::Ok);
            return;
        }
        anyItem = true;
        if (item == wire::kStmtExecute)
            break;
        if (item == wire::kStmtReset) {
            statement->Reset();
        } else if (item < statement->ParameterCount()) {
            // Items count parameters from 0 and SQL counts them from 1, so item 0 binds parameter
            // 1. With two parameters, items 0 and 1 are accepted and item 2 is refused below.
            orv::SqlColumn parameter(statement->Statement(), item + 1);
            orv::ReadSqlValue(request_, &parameter);
        } else {
            // Binds and resets made by earlier items of this request stay in effect.
            wire::WriteStatus(reply_, status::NotSupported);
            return;
        }
    }

    // The rows of one batch: every frame but the last is staged as it is made.
    orv::Status s = status::Ok;
    // From here on request_ must not be read: a poll during a step clears it and fills it with
    // other messages. This is why all binds are taken before the first step.
    for (;;) {
        s = statement->StepAndWriteRow(reply_);
        // Checked before the status is looked at, so that a failure noted by a poll leaves as its
        // own exception and not as the error of the stopped step.
        RaiseStatementStop();
        if (s != status::MoreData)
            break;
        const bool staged = WriteMessage(false) >= 0;
        // Cleared even when the write failed, so no row already handed over is left in reply_.
        reply_.Clear();
        if (!staged)
            return;
    }
    if (s == status::Ok)
        return; // the batch's last row is the reply
    if (s == status::EndOfFile)
        wire::WriteStatus(reply_, s);
    else
        WriteFailureWithText(reply_, s, statement->ErrorText());
}

// True lets the statement go on, false asks for it to stop. Being noexcept, it must let nothing
// escape, or the process would be terminated.
bool Csession::PollDuringStatement() noexcept {
    try {
        if (WaitCancelled())
            return false;
        // Loops so that several waiting interrupts are handled in one poll.
        while (!ended_) {
            request_.Clear();
            const int length = ReadMessage(false);
            if (length == 0)
                return true; // nothing waiting
            if (length < 0)
                return false;
            std::uint16_t opcode = 0;
            const bool haveOpcode = request_.ReadU16(opcode);
            if (haveOpcode && opcode == static_cast<std::uint16_t>(wire::Opcode::DbInterrupt)) {
                // The opcode has been read off, so DbInterrupt finds the handle next in request_.
                DbInterrupt();
                continue;
            }
            if (haveOpcode && opcode == static_cast<std::uint16_t>(wire::Opcode::EndSession)) {
                // Ending the session does not itself stop the statement. Later polls see ended_
                // and read no more messages.
                ended_ = 1;
                return true;
            }
            // Reached by any other opcode and by a message too short to hold one. The flag tells
            // this stop apart from a cancelled wait or a failed read, which return false without
            // leaving a note.
            invalidDuringStatement_ = true;
            return false;
        }
        return true;
    } catch (...) {
        // Catches everything, including Boost's thread interruption, which is not a
        // std::exception, and keeps it for RaiseStatementStop to throw again.
        pollFailure_ = std::current_exception();
        return false;
    }
}

void Csession::RaiseStatementStop() {
    // The stored exception is taken out before it is thrown, and the flag below is cleared in the
    // same way, so that a later statement in this session does not fail for an old reason.
    if (pollFailure_)
        std::rethrow_exception(std::exchange(pollFailure_, nullptr));
    if (invalidDuringStatement_) {
        invalidDuringStatement_ = false;
        throw std::runtime_error(kInvalidDuringStatement);
    }
}

} // namespace orvs
