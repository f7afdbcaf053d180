// COrvRemoteDatabase: an SQL database that a database manager server opens
// and runs, reached over the process's shared connection to that server. The
// SQL runs on the server; this side sends the requests and waits for the
// replies: DbOpen and DbClose here, the statement requests in
// COrvRemoteStatement.
//
// The database is always opened under database handle 0, so one connection
// carries one open remote database; the server refuses a second one with
// "Database already open". The server keeps the slot of a DbOpen that failed
// after it took the slot, so Close sends DbClose whenever the server may hold
// it, and the next open on the same connection finds the slot free.
//
// While a reply is awaited the connection's busy count is raised, so that a
// request from inside the progress callback on the same connection gets 210
// instead of breaking the exchange. The wait runs in slices of 200 ms; after
// each one the progress callback is asked, and its first non-zero answer
// within a step sends DbInterrupt (which the server does not answer): the
// step then ends with no rows, like the end of the rows.
//
// Used by one thread at a time, with its statements.
#pragma once

#include "orv/name/filename.h"
#include "orv/sql/orv_database.h"
#include "orv/wire/combuffer.h"

#include <cstdint>
#include <memory>
#include <string>

namespace orv {
class Cclient;
} // namespace orv

namespace qzsetup {

class COrvRemoteDatabase final : public orv::COrvDatabase {
public:
    static constexpr std::uint16_t kClosed = 0xFFFF;
    // The database handle this side always opens under.
    static constexpr std::uint16_t kHandle = 0;
    // Each wait for the first byte of a reply before the progress callback
    // is asked again, in microseconds.
    static constexpr std::uint32_t kReplySliceUs = 200000;

    // `name`: a TCP server name and the server-side path.
    explicit COrvRemoteDatabase(std::unique_ptr<orv::Cfilename> name);
    // Closes.
    ~COrvRemoteDatabase() override;

    // Closes first, takes the server's connection (held until Close, also
    // when the answer is not 0) and opens the database there. 1 is the
    // answer of a server without SQL requests.
    orv::Status Open() override;
    // Closes the database on the server and gives the connection's use back.
    void Close() override;
    void SetProgressHandler(orv::ProgressCallback callback, void* argument) override;
    bool IsLocal() const override { return false; }
    // The server-side path.
    const char* GetPath() const override;
    std::unique_ptr<orv::COrvStatement> NewStatement() override;
    void BeginStep() override;
    void EndStep() override;

    // The connection's request buffer, emptied, for a request to this
    // database's server; null when the database holds no connection.
    orv::Ccombuffer* NewRequest();
    // Sends the request waiting in the request buffer (if any) and waits for
    // one reply. 0, 9 and 401 are answered as they are; any other status
    // sets the text the reply carries after it (else "Invalid operation" for
    // 1 and "Unknown error" otherwise) into `text`, or into the database's
    // error text when `text` is null. With no connection: 99.
    orv::Status WaitReply(std::string* text);
    // The rest of the last reply, after its status.
    orv::Ccombuffer& Reply();
    // A reply that breaks the protocol: the connection is closed, 99.
    orv::Status ProtocolError(std::string* text);

    // 0 while open on the server, kClosed otherwise.
    std::uint16_t Handle() const { return handle_; }
    // An interrupt was sent during the current step.
    bool InterruptSent() const { return interruptSent_; }

private:
    void SetText(std::string* target, const char* text);
    void SendInterrupt();

    std::unique_ptr<orv::Cfilename> name_;
    std::shared_ptr<orv::Cclient> connection_;
    std::uint16_t handle_ = kClosed;
    // The server may hold slot kHandle for this database (a DbOpen reached
    // it and was not refused before the slot was taken).
    bool slotHeld_ = false;
    orv::ProgressCallback progress_ = nullptr;
    void* progressArgument_ = nullptr;
    bool interruptSent_ = false;
};

} // namespace qzsetup
