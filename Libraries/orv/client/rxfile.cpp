// The remote record file: opening, creating, releasing, the process's list
// of remote files, and the requests that change records.
#include "orv/client/rxfile.h"

#include "orv/client/client.h"
#include "orv/client/clientmgr.h"
#include "orv/file/key_index.h"
#include "orv/wire/protocol.h"

#include <algorithm>
#include <cstring>
#include <list>
#include <mutex>
#include <new>

namespace orv {

namespace {

// The process's remote files, newest first.
std::mutex g_filesLock;
// The list owns the files; handles get plain pointers, which stay valid while their use is
// counted. The lock above guards the list and each file's uses_.
std::list<std::unique_ptr<Crxfile>> g_files;

constexpr std::uint16_t kNoServerHandle = 0xFFFF;
constexpr std::uint32_t kKeyDescriptorFixedBytes = 20; // ten u16 fields before the segments
constexpr std::uint32_t kSegmentBytes = 4;

// Folds only A to Z, whatever the locale: "Data/CUST" equals "data/cust", while other letters must
// match byte for byte. The sizes are compared first because std::equal reads as many characters
// from b as a has.
bool SamePathIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) {
                   return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
               };
               return lower(x) == lower(y);
           });
}

} // namespace

Crxfile::Crxfile(std::unique_ptr<Cfilename> name) : name_(std::move(name)) {}

// connection_ is null when no open ever got a connection; otherwise the file gives back the single
// use that Attach took.
Crxfile::~Crxfile() {
    if (connection_)
        connection_->ReleaseUse();
}

std::size_t Crxfile::FileCount() {
    std::lock_guard lock(g_filesLock);
    return g_files.size();
}

// The count falls under the same lock under which OpenRemote raises it, so a file whose count
// reached 0 leaves the list before another open can find it. The caller must not touch the file
// afterwards.
void Crxfile::ReleaseUse(Crxfile* file) {
    std::unique_ptr<Crxfile> gone; // deleted after the list's lock is given back
    {
        std::lock_guard lock(g_filesLock);
        if (--file->uses_ != 0)
            return;
        for (auto it = g_files.begin(); it != g_files.end(); ++it)
            if (it->get() == file) {
                gone = std::move(*it);
                g_files.erase(it);
                break;
            }
    }
}

// Null means the handle is not attached here, which the record requests answer with NotOpen. The
// pointer is good only until the handle's state is erased.
Crxfile::RemoteState* Crxfile::StateOf(const Cfilehandle* handle) {
    const auto it = states_.find(handle);
    return it == states_.end() ? nullptr : &it->second;
}

// Relies on Transact leaving the reply's cursor just after the status, where the failure's text
// stands. Without a text the old one is replaced by an empty string, so it is not taken for this
// failure's.
Status Crxfile::TakeReplyError(Status s) {
    const char* text = connection_->Reply().ReadString();
    errorText_ = text ? text : "";
    return s;
}

// For a reply that cannot be decoded. The connection is shared, so closing it also cuts off the
// other files of this server.
Status Crxfile::ProtocolError() {
    connection_->Abandon();
    errorText_.clear();
    return status::NoConnection;
}

// On success the reply's cursor stands at the body, ready for the caller's decoder; on failure the
// text has already been read into errorText_.
Status Crxfile::Exchange() {
    const Status s = connection_->Transact(0);
    return s == status::Ok ? s : TakeReplyError(s);
}

// Takes over the position the server reports after a change. The form with a lock is decoded into
// a local first, so a broken reply leaves the handle's position and the known lock as they were.
Status Crxfile::TakePosition(Cfilehandle* handle, RemoteState& state, bool withLock) {
    Ccombuffer& reply = connection_->Reply();
    if (withLock) {
        wire::PositionLockReply r;
        if (!wire::ReadPositionLockReply(reply, r))
            return ProtocolError();
        handle->position = r.position;
        state.serverLocked = r.locked;
    } else if (!wire::ReadPositionReply(reply, handle->position)) {
        return ProtocolError();
    }
    // Remembers where the server stands for this handle, apart from handle->position, which can be
    // changed outside this state.
    state.serverCurrent = handle->position.current;
    return status::Ok;
}

void Crxfile::PutHandleRequest(wire::Opcode op, std::uint16_t serverHandle) {
    Ccombuffer& request = connection_->Request();
    request.Clear();
    wire::EncodeHandleRequest(request, op, {serverHandle});
}

// Calls Transact rather than Exchange, so a failed close does not overwrite errorText_. The server
// handle is forgotten whatever the outcome, and a second call sends nothing.
void Crxfile::CloseServerHandle(RemoteState& state) {
    if (state.serverHandle == kNoServerHandle)
        return;
    PutHandleRequest(wire::Opcode::FileClose, state.serverHandle);
    connection_->Transact(0); // nothing to be done about a failure
    state.serverHandle = kNoServerHandle;
}

// Works without a Crxfile: it takes a connection use for this one request. errorText is written
// only when the server's reply carries a text; after a failed GetClient it stays as the caller set
// it.
Status Crxfile::CreateRemote(const Cfilename& name, const FileDefinition& definition,
                             std::string* errorText) {
    if (name.Kind() != kTcpNameKind)
        return status::NoConnection;
    std::shared_ptr<Cclient> connection;
    Status s = ClientManager().GetClient(*name.Name(), &connection);
    if (s == status::Ok) {
        wire::FileCreateRequest create;
        create.name = name.Path();
        EncodeFileDefinition(definition, create.definition.data(), create.definition.size());
        Ccombuffer& request = connection->Request();
        request.Clear();
        wire::EncodeFileCreate(request, create);
        s = connection->Transact(0);
        if (s != status::Ok && errorText)
            if (const char* text = connection->Reply().ReadString())
                *errorText = text;
    }
    // GetClient counts the caller even when it fails, so the use goes back on both paths; the
    // pointer is null only when there was no connection to count.
    if (connection)
        connection->ReleaseUse();
    return s;
}

Status Crxfile::OpenRemote(Cfilehandle* handle, std::unique_ptr<Cfilename> name,
                           std::uint8_t openMode, std::string* errorText,
                           const FileDefinition* definition, Crxfile** file) {
    *file = nullptr;
    if (!name || name->Kind() != kTcpNameKind)
        return status::NoConnection;
    if (definition)
        if (const Status s = CreateRemote(*name, *definition, errorText); s != status::Ok)
            return s;

    // The file is found or added, and held, under one hold of the list's
    // lock: every handle that opens the same file at the same time gets the
    // same file. The requests wait for the file's own lock instead.
    Crxfile* remote = nullptr;
    {
        std::lock_guard lock(g_filesLock);
        for (const std::unique_ptr<Crxfile>& f : g_files)
            if (SamePathIgnoringCase(f->name_->Path(), name->Path()) &&
                f->name_->Name()->Equals(*name->Name())) {
                remote = f.get();
                break;
            }
        if (!remote) {
            try {
                // From here on name is null, as the new file owns it; later steps must read
                // remote->name_.
                g_files.push_front(std::unique_ptr<Crxfile>(new Crxfile(std::move(name))));
            } catch (const std::bad_alloc&) {
                return status::OutOfMemory;
            }
            remote = g_files.front().get();
        }
        // Without this use, another thread's ReleaseUse could delete the file between the end of
        // this block and Attach.
        ++remote->uses_;
    }

    Status s = status::Ok;
    {
        std::lock_guard own(remote->lock_);
        s = remote->Attach(handle, openMode, errorText);
    }
    if (s != status::Ok) {
        // Called after the file's own lock is released, since this may delete the file and the
        // mutex inside it.
        ReleaseUse(remote);
        return s;
    }
    *file = remote;
    return status::Ok;
}

// Runs with lock_ held. The first open takes the connection and the file keeps it until it is
// destroyed, so three handles on one file still count as one use. When GetClient fails,
// connection_ stays empty and the next open tries again.
Status Crxfile::Attach(Cfilehandle* handle, std::uint8_t openMode, std::string* errorText) {
    if (!connection_) {
        std::shared_ptr<Cclient> connection;
        const Status s = ClientManager().GetClient(*name_->Name(), &connection);
        if (s != status::Ok) {
            if (connection)
                connection->ReleaseUse();
            return s;
        }
        connection_ = std::move(connection);
    }
    Status s = status::Ok;
    try {
        handles_.reserve(handles_.size() + 1); // the insert after the open cannot fail
        // Also made before the request: SendOpen needs a place for the server's handle, and
        // running out of memory here leaves nothing open on the server.
        RemoteState& state = states_[handle];
        state = RemoteState{};
        s = SendOpen(state, openMode);
        if (s == status::Ok)
            handles_.insert(handles_.begin(), handle);
    } catch (const std::bad_alloc&) {
        s = status::OutOfMemory;
    }
    if (s != status::Ok) {
        // Without its state the handle counts as not open, and later requests on it send nothing.
        states_.erase(handle);
        if (errorText)
            *errorText = errorText_;
    }
    return s;
}

// Each handle gets a server handle of its own, while flags, record length and keys belong to the
// file and are taken from the first open that succeeds.
Status Crxfile::SendOpen(RemoteState& state, std::uint8_t openMode) {
    Ccombuffer& request = connection_->Request();
    request.Clear();
    wire::EncodeFileOpen(request, {openMode, name_->Path()});
    if (const Status s = Exchange(); s != status::Ok)
        return s;

    Ccombuffer& reply = connection_->Reply();
    wire::Coperands in(reply);
    std::uint16_t serverHandle = 0, flags = 0, recordLength = 0, keyCount = 0;
    in.U16(serverHandle);
    in.U16(flags);
    in.U16(recordLength);
    in.U16(keyCount);
    if (!in.Complete())
        return ProtocolError();
    // Stored before the key table is checked, so that a refused table can still close the handle
    // on the server.
    state.serverHandle = serverHandle;
    if (described_)
        return status::Ok; // the reply's descriptors describe the table already built

    flags_ = static_cast<std::uint16_t>(flags | kRemoteFlag);
    // Must be set before ReadKeyTable, which checks each segment against it.
    recordLength_ = recordLength;
    keyCount_ = keyCount;
    if (const Status k = ReadKeyTable(keyCount); k != status::Ok) {
        // Keys that do not fit the records would make every key built from a
        // record wrong: the server's file is given back.
        CloseServerHandle(state);
        keys_.clear();
        errorText_ = "Invalid key descriptors in the server's reply";
        return k;
    }
    // Set last: after a refused table it stays false, and the next open reads and checks the
    // descriptors again.
    described_ = true;
    return status::Ok;
}

// Reads on from the reply's cursor, just after the key count. The table is built in a local vector
// and moved into keys_ only when every descriptor has passed.
Status Crxfile::ReadKeyTable(std::uint16_t keyCount) {
    Ccombuffer& reply = connection_->Reply();
    std::vector<CKeyAdmin> keys;
    keys.reserve(keyCount);
    for (std::uint16_t i = 0; i < keyCount; ++i) {
        // The descriptor's size follows from this offset: 28 bytes read give (28 - 20) / 4 = 2
        // segments.
        const std::uint32_t start = reply.ReadOffset();
        CKeyAdmin key;
        if (!reply.ReadKeyDescriptor(key))
            return status::BadData;
        // The reader keeps at most 24 segments; what it read over tells how
        // many the descriptor declared.
        const std::uint32_t declared =
            (reply.ReadOffset() - start - kKeyDescriptorFixedBytes) / kSegmentBytes;
        // A count above the limit means the reader dropped segments, so the key at hand would be
        // incomplete; a key with no segments has no bytes to compare.
        if (declared == 0 || declared > kMaxKeySegments)
            return status::BadData;
        unsigned sum = 0;
        for (std::uint16_t g = 0; g < key.segmentCount; ++g) {
            // A segment may end exactly at the record's end: with records of 100 bytes, position
            // 90 and length 10 pass, length 11 does not.
            if (unsigned(key.segmentPosition[g]) + key.segmentLength[g] > recordLength_)
                return status::BadData;
            sum += key.segmentLength[g];
        }
        // The declared length must be the sum of the segments: 4 and 6 bytes need a key length of
        // 10.
        if (sum != key.keyLength || key.keyLength > kMaxKeyLength)
            return status::BadData;
        keys.push_back(key);
    }
    // Descriptors beyond the key count: the count is not the server's table.
    if (reply.Remaining() != 0)
        return status::BadData;
    keys_ = std::move(keys);
    return status::Ok;
}

// Closes the handle on the server, then forgets it here. A failed close is not reported, so the
// local side is released even when the connection is broken.
Status Crxfile::Release(Cfilehandle* handle) {
    bool attached = false;
    {
        std::lock_guard own(lock_);
        if (RemoteState* state = StateOf(handle)) {
            CloseServerHandle(*state);
            states_.erase(handle);
        }
        // The handle was attached only if remove found it. A handle whose open failed is not in
        // the list, and so does not give back a use here.
        const auto gone = std::remove(handles_.begin(), handles_.end(), handle);
        attached = gone != handles_.end();
        handles_.erase(gone, handles_.end());
    }
    // Outside lock_, because the mutex may go with the file. No member may be touched after this
    // call, which is why attached is a local.
    if (attached)
        ReleaseUse(this); // the last use deletes this file
    return status::Ok;
}

// The buffer is zeroed before the checks, so a caller refused for its size or for a handle that is
// not open finds zeros rather than old bytes.
Status Crxfile::FileStat(Cfilehandle* handle, std::uint8_t* buffer, std::size_t size) {
    std::memset(buffer, 0, size);
    if (size < kFileDefinitionHeaderSize)
        return status::BufferTooSmall;
    RemoteState* state = StateOf(handle);
    if (!state)
        return status::NotOpen;
    PutHandleRequest(wire::Opcode::FileStat, state->serverHandle);
    if (const Status s = Exchange(); s != status::Ok)
        return s;
    if (!wire::ReadFileStatReply(connection_->Reply(), buffer, size))
        return ProtocolError();
    return status::Ok;
}

Status Crxfile::RecordCount(Cfilehandle* handle, std::uint32_t* count) {
    *count = 0;
    RemoteState* state = StateOf(handle);
    if (!state)
        return status::NotOpen;
    PutHandleRequest(wire::Opcode::RecordCount, state->serverHandle);
    if (const Status s = Exchange(); s != status::Ok)
        return s;
    wire::ReadRecordCountReply(connection_->Reply(), *count);
    return status::Ok;
}

Status Crxfile::Delete(Cfilehandle* handle, std::uint32_t address, bool) {
    RemoteState* state = StateOf(handle);
    if (!state)
        return status::NotOpen;
    // Raised before the request goes out, so it has changed even when the exchange fails: a lost
    // reply does not tell whether the server made the change.
    ++generation_;
    wire::RecordDeleteRequest del;
    del.handle = state->serverHandle;
    del.address = address;
    Ccombuffer& request = connection_->Request();
    request.Clear();
    wire::EncodeRecordDelete(request, del);
    // The client's position follows, written from the handle without a copy.
    request.WritePosition(handle->position);
    if (const Status s = Exchange(); s != status::Ok)
        return s;
    // The reply carries the lock as well, so serverLocked follows what the server holds after the
    // delete.
    return TakePosition(handle, *state, true);
}

Status Crxfile::Insert(Cfilehandle* handle, const std::uint8_t* record, std::uint16_t length,
                       std::uint16_t key, bool) {
    return WriteRecord(handle, false, record, length, key);
}

Status Crxfile::Update(Cfilehandle* handle, const std::uint8_t* record, std::uint16_t length,
                       std::uint16_t key, bool) {
    return WriteRecord(handle, true, record, length, key);
}

// Shared by Insert and Update. An insert sends no client position and its reply brings only the
// new one, so serverLocked keeps its value; an update sends the position and takes back position
// and lock.
Status Crxfile::WriteRecord(Cfilehandle* handle, bool update, const std::uint8_t* record,
                            std::uint16_t length, std::uint16_t key) {
    RemoteState* state = StateOf(handle);
    if (!state)
        return status::NotOpen;
    ++generation_;
    wire::RecordWriteRequest write;
    write.handle = state->serverHandle;
    write.positionKey = key;
    write.recordLength = length;
    write.record = record;
    Ccombuffer& request = connection_->Request();
    request.Clear();
    if (update) {
        wire::EncodeRecordUpdate(request, write);
        // The client's position follows, written from the handle without a copy.
        request.WritePosition(handle->position);
    } else {
        wire::EncodeRecordInsert(request, write);
    }
    if (const Status s = Exchange(); s != status::Ok)
        return s;
    // An update's reply also tells the lock the server holds after it.
    return TakePosition(handle, *state, update);
}

// The request names only the server handle, not the address, so the address is compared here
// first. With the server's lock at 500, unlocking 300 answers Ok without a request, and unlocking
// 500 sends one.
Status Crxfile::Unlock(const Cfilehandle* handle, std::uint32_t address) {
    RemoteState* state = StateOf(handle);
    if (!state)
        return status::NotOpen;
    ++generation_;
    // A lock the server has already moved or dropped needs no request, and
    // one would release the lock the server holds now.
    if (state->serverLocked == kNoAddress || state->serverLocked != address)
        return status::Ok;
    PutHandleRequest(wire::Opcode::RecordUnlock, state->serverHandle);
    if (const Status s = Exchange(); s != status::Ok)
        return s;
    // Cleared only after the server agreed; after a failure the lock still counts as held, and
    // another Unlock for the address sends the request again.
    state->serverLocked = kNoAddress;
    return status::Ok;
}

// The mode is ignored: nothing is stored or sent to the server.
void Crxfile::SetFlushMode(int) {}

// The text of the last failure that set one. A later success does not clear it, so it means
// something only right after a failed call.
std::string Crxfile::GetErrorText() {
    return errorText_;
}

// Constant, with no request to the server, so it cannot show whether the file has changed.
std::uint64_t Crxfile::GetFileTime() {
    return 0;
}

} // namespace orv
