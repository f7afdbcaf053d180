/*
 * Opens and closes one SQL database on a server and gives requests a common path: NewRequest
 * empties the connection's request buffer, an encoder fills it, and WaitReply sends it and waits
 * for the answer. Open takes the shared connection and Close gives it back, so a failed Open may
 * still need a Close. Whether the server may hold the slot is tracked apart from the handle, which
 * only a successful open sets.
 */
#include "QZSetup/remote_database.h"

#include "QZSetup/remote_statement.h"

#include "orv/client/client.h"
#include "orv/client/clientmgr.h"
#include "orv/wire/protocol.h"

#include <cstring>

namespace qzsetup {

using orv::Status;
namespace status = orv::status;
namespace wire = orv::wire;

namespace {

// Answers to DbOpen after which the server holds no slot for it: the request
// never reached it (99 a broken connection, whose session ends with its
// slots; 22 and 210 nothing sent), it refused every request (205), or it
// refused the open before taking the slot (the texts are its own).
struct Refusal {
    Status status;
    const char* text; // null: any text
};
// Where a text is given, status and text must both match. NotOpen with the "already open" text
// means handle 0 belongs to another open database, which a DbClose from here would hit.
constexpr Refusal kRefusedBeforeTheSlot[] = {
    {status::NoConnection, nullptr},
    {status::BufferTooSmall, nullptr},
    {status::ConnectionBusy, nullptr},
    {status::HelloRefused, nullptr},
    {status::NotOpen, wire::kDatabaseAlreadyOpenText},
    {status::BadFileName, wire::kInvalidDatabasePathText},
    {status::OutOfMemory, wire::kOutOfMemoryText},
};

// A status the table lacks, Ok included, gives false, so Open then counts the slot as held.
bool RefusedBeforeTheSlot(Status s, const std::string& text) {
    for (const Refusal& r : kRefusedBeforeTheSlot)
        if (r.status == s && (r.text == nullptr || text == r.text))
            return true;
    return false;
}

} // namespace

COrvRemoteDatabase::COrvRemoteDatabase(std::unique_ptr<orv::Cfilename> name)
    : name_(std::move(name)) {}

// Close returns at once when no connection is held, so closing by hand before destruction is fine.
COrvRemoteDatabase::~COrvRemoteDatabase() {
    COrvRemoteDatabase::Close();
}

const char* COrvRemoteDatabase::GetPath() const {
    return name_ ? name_->Path().c_str() : "";
}

std::unique_ptr<orv::COrvStatement> COrvRemoteDatabase::NewStatement() {
    return std::make_unique<COrvRemoteStatement>(*this);
}

void COrvRemoteDatabase::SetProgressHandler(orv::ProgressCallback callback, void* argument) {
    progress_ = callback;
    progressArgument_ = argument;
}

Status COrvRemoteDatabase::Open() {
    Close();
    if (!name_ || name_->Name() == nullptr)
        return status::NoConnection;
    if (const Status s = orv::ClientManager().GetClient(*name_->Name(), &connection_);
        s != status::Ok)
        return s;

    orv::Ccombuffer* request = NewRequest();
    wire::EncodeDbOpen(*request, {kHandle, name_->Path()});
    std::string text;
    // Taken into a local string first, because the refusal table is matched against the text.
    const Status s = WaitReply(&text);
    slotHeld_ = !RefusedBeforeTheSlot(s, text);
    if (s == status::Ok)
        handle_ = kHandle;
    else
        SetErrorText("%s", text.c_str());
    return s;
}

void COrvRemoteDatabase::Close() {
    if (!connection_)
        return;
    // An open that failed after taking the slot leaves handle_ at kClosed, so the request names
    // kHandle instead of handle_.
    if (handle_ != kClosed || slotHeld_) {
        wire::EncodeHandleRequest(*NewRequest(), wire::Opcode::DbClose, {kHandle});
        WaitReply(nullptr);
        handle_ = kClosed;
        slotHeld_ = false;
    }
    connection_->ReleaseUse();
    connection_.reset();
}

// Raises the busy count for the whole step. WaitReply adds its own on top, so the count does not
// fall back between the requests of one step.
void COrvRemoteDatabase::BeginStep() {
    COrvDatabase::BeginStep();
    interruptSent_ = false;
    if (connection_)
        connection_->AddBusy(1);
}

void COrvRemoteDatabase::EndStep() {
    if (connection_)
        connection_->AddBusy(-1);
    COrvDatabase::EndStep();
}

orv::Ccombuffer* COrvRemoteDatabase::NewRequest() {
    if (!connection_)
        return nullptr;
    orv::Ccombuffer& request = connection_->Request();
    request.Clear();
    return &request;
}

orv::Ccombuffer& COrvRemoteDatabase::Reply() {
    return connection_->Reply();
}

void COrvRemoteDatabase::SetText(std::string* target, const char* text) {
    if (target != nullptr)
        *target = text;
    else
        SetErrorText("%s", text);
}

void COrvRemoteDatabase::SendInterrupt() {
    // A frame of its own, answered by nothing: the request buffer is free,
    // the request awaiting its reply has gone out with the first slice.
    wire::EncodeHandleRequest(*NewRequest(), wire::Opcode::DbInterrupt, {handle_});
    connection_->Send();
    // Emptied so that the next Transact, which sends whatever waits in this buffer, does not send
    // the interrupt again.
    connection_->Request().Clear();
}

Status COrvRemoteDatabase::WaitReply(std::string* text) {
    if (!connection_) {
        SetText(text, "Unknown error");
        return status::NoConnection;
    }
    connection_->AddBusy(1);
    Status s = status::Ok;
    // NoReply means a slice passed without an answer. With a reply after 500 ms the callback is
    // asked three times: after 200 ms, after 400 ms and once the reply is in.
    do {
        s = connection_->Transact(kReplySliceUs);
        // The callback is called before interruptSent_ is tested, so it keeps being called after
        // an interrupt has gone out, but can no longer cause a second one.
        if (progress_ != nullptr && progress_(progressArgument_) != 0 && !interruptSent_) {
            interruptSent_ = true;
            SendInterrupt();
        }
    } while (s == status::NoReply);
    connection_->AddBusy(-1);

    if (s == status::Ok || s == status::EndOfFile || s == status::MoreData)
        return s;
    const char* carried = connection_->Reply().ReadString();
    if (carried != nullptr && carried[0] != '\0')
        SetText(text, carried);
    else
        SetText(text, s == status::NotSupported ? "Invalid operation" : "Unknown error");
    return s;
}

// connection_ is kept after Abandon, so a later Close still gives its use back.
Status COrvRemoteDatabase::ProtocolError(std::string* text) {
    if (connection_)
        connection_->Abandon();
    SetText(text, "Unknown error");
    return status::NoConnection;
}

} // namespace qzsetup
