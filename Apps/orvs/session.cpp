// The session's request loop and dispatcher: the handshake, the routing of
// opcodes to their handlers and the release of everything a session holds.
#include "session.h"

#include "ihandlec.h"
#include "orv_server_database.h"
#include "server_state.h"

#include "orv/wire/protocol.h"

#include <boost/thread/thread.hpp>

namespace orvs {

namespace wire = orv::wire;
using wire::Opcode;

Csession::Csession() {
    // Client files stay below the database root; lock waits end with the session.
    factory_.SetRoot(DatabaseRootFolder());
    factory_.SetWaitCancel(this);
}

// The interruption test looks at the calling thread, so it notices a stop request only when the
// wait runs on the session's own thread. The destroy flag is atomic and can be read from whichever
// thread asks.
bool Csession::WaitCancelled() {
    return destroyed_.load() || boost::this_thread::interruption_requested() || PeerGone();
}

Csession::~Csession() {
    // The derived transport is already destroyed here, so a virtual call made while handles close,
    // such as PeerGone, reaches this class's version.
    CloseAllHandles();
}

void Csession::ServeRequests() {
    while (!ended_ && !destroyed_.load()) {
        request_.Clear();
        reply_.Clear();
        if (ReadMessage(true) <= 0)
            return;
        DispatchRequest();
        // An empty reply is not sent; EndSession relies on this, as it only sets the end flag.
        // With a flush requested, a result of 0 counts as failure too.
        if (reply_.Length() > 0 && WriteMessage(true) <= 0)
            return;
    }
}

// Reading the opcode moves the request buffer on to the operands, which the chosen handler then
// reads before it fills the reply buffer.
void Csession::DispatchRequest() {
    std::uint16_t opcode = 0;
    const bool haveOpcode = request_.ReadU16(opcode);
    // A lowest version of 0 means that no handshake has succeeded. Until then everything but Hello
    // is refused, even EndSession and a request too short to hold an opcode.
    if (clientLowest_ == 0 &&
        !(haveOpcode && opcode == static_cast<std::uint16_t>(Opcode::Hello))) {
        wire::WriteStatus(reply_, orv::status::HelloRefused);
        return;
    }
    if (!haveOpcode) {
        wire::WriteStatus(reply_, wire::kMalformed);
        return;
    }
    switch (static_cast<Opcode>(opcode)) {
    case Opcode::FileOpen:
        FileOpen();
        break;
    case Opcode::FileClose:
        FileClose();
        break;
    case Opcode::FileCreate:
        FileCreate();
        break;
    case Opcode::RecordCount:
        RecordCount();
        break;
    case Opcode::RecordRead:
        RecordRead();
        break;
    case Opcode::RecordFind:
        RecordFind();
        break;
    case Opcode::RecordDelete:
        RecordDelete();
        break;
    case Opcode::RecordInsert:
        RecordInsert();
        break;
    case Opcode::RecordUpdate:
        RecordUpdate();
        break;
    case Opcode::RecordGet:
        RecordGet();
        break;
    case Opcode::RecordUnlock:
        RecordUnlock();
        break;
    case Opcode::Hello:
        Hello();
        break;
    case Opcode::FileStat:
        FileStat();
        break;
    case Opcode::FilesShared:
        FilesShared();
        break;
    case Opcode::FilesExclusive:
        FilesExclusive();
        break;
    case Opcode::EndSession:
        ended_ = 1;
        break;
    case Opcode::DbOpen:
        DbOpen();
        break;
    case Opcode::DbClose:
        DbClose();
        break;
    case Opcode::DbInterrupt:
        DbInterrupt();
        break;
    case Opcode::StmtOpen:
        StmtOpen();
        break;
    case Opcode::StmtClose:
        StmtClose();
        break;
    case Opcode::StmtRun:
        StmtRun();
        break;
    // An unknown opcode costs the client only this request; the session goes on.
    default:
        wire::WriteStatus(reply_, orv::status::NotSupported);
        break;
    }
}

void Csession::Hello() {
    wire::HelloRequest r;
    if (!wire::DecodeHello(request_, r)) {
        // No version at all: a malformed request, which leaves the session's
        // handshake as it was.
        wire::WriteStatus(reply_, wire::kMalformed);
        return;
    }
    // A lowest version of 0 must be refused even if the range is acceptable: stored, it would read
    // as "no handshake" and block each later request.
    if (wire::HelloAccepted(r.lowest, r.highest) && r.lowest != 0) {
        clientLowest_ = r.lowest;
        clientHighest_ = r.highest;
        wire::WriteStatus(reply_, orv::status::Ok);
        return;
    }
    // A refused Hello also cancels an earlier accepted one. Open handles stay open, but requests
    // on them are refused until a new Hello succeeds.
    clientLowest_ = 0;
    clientHighest_ = 0;
    wire::WriteStatus(reply_, orv::status::HelloRefused);
}

// Slots are emptied, not removed, so the table sizes stay the same and a second call, such as the
// destructor's, finds nothing left to delete.
void Csession::CloseAllHandles() {
    // Statements before their databases, databases before the record files
    // their tables hold.
    for (auto& statement : statements_)
        statement.reset();
    for (auto& database : databases_)
        database.reset();
    for (auto& file : files_)
        file.reset();
}

} // namespace orvs
