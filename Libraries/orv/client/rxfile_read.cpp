// Reading and finding records in a remote file: the key a request carries,
// the one-record cache, the read-ahead buffer of each handle and the batches
// of replies that fill it.
#include "orv/client/rxfile.h"

#include "orv/client/client.h"
#include "orv/file/key_index.h"
#include "orv/wire/protocol.h"

#include <algorithm>
#include <cstring>

namespace orv {

namespace {

constexpr int kDirectionBits = kReadPrevious | kReadNext;

// The fields of a record reply (status 0, 22 or 401) after the status.
struct RecordFields {
    std::uint16_t length = 0;
    std::uint32_t locked = kNoAddress;
    const std::uint8_t* bytes = nullptr; // in the reply buffer
};

bool ReadRecordFields(Ccombuffer& b, PositionRecord& position, RecordFields& f) {
    wire::Coperands in(b);
    in.U16(f.length);
    in.Position(position);
    in.U32(f.locked);
    in.Bytes(f.length, f.bytes);
    return in.Complete();
}

bool SameKey(const Clogpos& pos, const std::uint8_t* key, std::uint16_t length) {
    return pos.KeyLength() == length && (length == 0 || std::memcmp(pos.Key(), key, length) == 0);
}

// The record to the caller: its length, at most `size` bytes of it; 22 when
// it was longer than the buffer or already cut by the server.
Status Deliver(const std::uint8_t* record, std::uint16_t length, bool cut, std::uint8_t* buffer,
               std::uint16_t size, std::uint16_t* lengthOut) {
    *lengthOut = length;
    const std::uint16_t n = std::min(length, size);
    if (n > 0)
        std::memcpy(buffer, record, n);
    return cut || length > size ? status::BufferTooSmall : status::Ok;
}

} // namespace

Status Crxfile::MakeRequestKey(const Cfilehandle* handle, std::uint16_t key,
                               const std::uint8_t* record, std::size_t recordLength,
                               bool keyFromRecord, int readMode, bool storageOrderAllowed,
                               RequestKey& out) {
    out.number = key;
    out.length = 0;
    if (key == kStorageOrder && storageOrderAllowed)
        return status::Ok;
    if (key >= keyCount_ || key >= keys_.size())
        return status::BadKeyNumber;
    if (readMode & kReadExtreme)
        return status::Ok;
    if (keyFromRecord) {
        if (const Status s = CKeyIndex::BuildKey(keys_[key], record, recordLength, out.bytes);
            s != status::Ok)
            return s;
        out.length = keys_[key].keyLength;
        return status::Ok;
    }
    // The handle's own key at the length of its key number, completed with
    // zero bytes; a handle on no key of the table sends key 0 with a zero key.
    const Clogpos& pos = handle->position.pos;
    if (pos.keyNumber < keys_.size()) {
        out.number = pos.keyNumber;
        out.length = keys_[pos.keyNumber].keyLength;
        const std::uint16_t have = std::min(pos.KeyLength(), out.length);
        if (have > 0)
            std::memcpy(out.bytes, pos.Key(), have);
        std::memset(out.bytes + have, 0, out.length - have);
    } else {
        out.number = 0;
        out.length = keys_[0].keyLength;
        std::memset(out.bytes, 0, out.length);
    }
    return status::Ok;
}

Status Crxfile::ReadByAddress(Cfilehandle* handle, std::uint16_t* length, std::uint8_t* buffer,
                              std::uint16_t size, std::uint32_t address, int lockFlag) {
    *length = 0;
    RemoteState* state = StateOf(handle);
    if (!state)
        return status::NotOpen;
    const PositionRecord& at = handle->position;
    ReadArgs a;
    a.lockFlag = lockFlag;
    // Not sent: it only tells whether the read-ahead buffer can answer. An
    // address of none is no neighbour, whatever the handle's are.
    a.mode = address == kNoAddress    ? kReadExact
             : address == at.next     ? kReadNext
             : address == at.previous ? kReadPrevious
                                      : kReadExact;
    a.byAddress = true;
    a.keyNumber = at.pos.keyNumber;
    a.address = address;
    a.key = at.pos.Key();
    a.keyLength = at.pos.KeyLength();
    a.buffer = buffer;
    a.size = size;
    a.length = length;
    return Read(handle, *state, a);
}

Status Crxfile::ReadByKey(Cfilehandle* handle, std::uint16_t key, std::uint8_t* buffer,
                          std::uint16_t size, std::uint16_t* length, bool keyFromRecord,
                          int lockFlag, int readMode) {
    *length = 0;
    RemoteState* state = StateOf(handle);
    if (!state)
        return status::NotOpen;
    RequestKey k;
    if (const Status s =
            MakeRequestKey(handle, key, buffer, size, keyFromRecord, readMode, true, k);
        s != status::Ok)
        return s;
    ReadArgs a;
    a.lockFlag = lockFlag;
    a.mode = readMode;
    a.keyNumber = k.number;
    a.key = k.bytes;
    a.keyLength = k.length;
    a.buffer = buffer;
    a.size = size;
    a.length = length;
    return Read(handle, *state, a);
}

Status Crxfile::FindKey(Cfilehandle* handle, std::uint16_t key, const std::uint8_t* source,
                        bool keyFromRecord, int readMode) {
    RemoteState* state = StateOf(handle);
    if (!state)
        return status::NotOpen;
    RequestKey k;
    if (const Status s =
            MakeRequestKey(handle, key, source, recordLength_, keyFromRecord, readMode, false, k);
        s != status::Ok)
        return s;
    wire::RecordFindRequest find;
    find.handle = state->serverHandle;
    find.key = k.number;
    find.readMode = static_cast<std::uint8_t>(readMode);
    find.keyLength = k.length;
    std::memcpy(find.keyBytes.data(), k.bytes, k.length);
    Ccombuffer& request = connection_->Request();
    request.Clear();
    wire::EncodeRecordFind(request, find);
    if (const Status s = Exchange(); s != status::Ok)
        return s;
    return TakePosition(handle, *state, false);
}

bool Crxfile::ServeFromCache(Cfilehandle* handle, const ReadArgs& a, Status* result) {
    if (!cache_.filled || cache_.stamp != generation_ || a.byAddress || a.mode != kReadExact ||
        a.keyNumber != 0 || !SameKey(cache_.position.pos, a.key, a.keyLength))
        return false;
    handle->position = cache_.position;
    *result = Deliver(cache_.record.data(), static_cast<std::uint16_t>(cache_.record.size()), false,
                      a.buffer, a.size, a.length);
    return true;
}

bool Crxfile::ServeFromBatch(Cfilehandle* handle, RemoteState& state, const ReadArgs& a,
                             Status* result) {
    const PositionRecord& last = state.batchPosition;
    if (state.batch.Remaining() == 0 || state.batchStamp != generation_ ||
        a.mode != state.batchMode || a.keyNumber != last.pos.keyNumber ||
        a.address != (a.mode == kReadNext ? last.next : last.previous) ||
        !SameKey(last.pos, a.key, a.keyLength))
        return false;
    std::uint8_t cut = 0;
    RecordFields f;
    if (!state.batch.ReadU8(cut) || !ReadRecordFields(state.batch, handle->position, f)) {
        state.batch.Clear();
        return false;
    }
    state.serverLocked = f.locked;
    state.batchPosition = handle->position;
    *result = Deliver(f.bytes, f.length, cut != 0, a.buffer, a.size, a.length);
    if (*result == status::Ok)
        FillCache(handle, a, f.bytes, f.length);
    return true;
}

Status Crxfile::Read(Cfilehandle* handle, RemoteState& state, const ReadArgs& a) {
    // No cache answers a locking read, nor any read after it.
    if (a.lockFlag != 0)
        ++generation_;
    Status served = status::Ok;
    if (ServeFromCache(handle, a, &served) || ServeFromBatch(handle, state, a, &served))
        return served;
    state.batch.Clear();

    // A next read in storage order continues from the server handle's record:
    // when that is not the handle's (read-ahead or the cache moved on), the
    // server handle is first put back on the handle's current record.
    if (!a.byAddress && a.keyNumber == kStorageOrder && a.mode == kReadNext &&
        handle->position.current != kNoAddress && state.serverCurrent != handle->position.current) {
        ReadArgs back = a;
        back.lockFlag = 0;
        back.mode = kReadExact;
        back.byAddress = true;
        back.address = handle->position.current;
        back.key = handle->position.pos.Key();
        back.keyLength = handle->position.pos.KeyLength();
        Read(handle, state, back);
        *a.length = 0;
    }

    Ccombuffer& request = connection_->Request();
    request.Clear();
    if (!a.byAddress) {
        wire::RecordReadRequest read;
        read.handle = state.serverHandle;
        read.key = a.keyNumber;
        read.lockFlag = static_cast<std::uint8_t>(a.lockFlag);
        read.readMode = static_cast<std::uint8_t>(a.mode);
        read.bufferSize = a.size;
        read.keyLength = a.keyLength;
        std::memcpy(read.keyBytes.data(), a.key, a.keyLength);
        wire::EncodeRecordRead(request, read);
    } else {
        wire::EncodeRecordGet(request, {state.serverHandle, a.keyNumber, a.address,
                                        static_cast<std::uint8_t>(a.lockFlag), a.size});
    }
    const Status s = connection_->Transact(0);
    if (s != status::Ok && s != status::BufferTooSmall && s != status::MoreData)
        return TakeReplyError(s);

    RecordFields f;
    if (!ReadRecordFields(connection_->Reply(), handle->position, f))
        return ProtocolError();
    state.serverLocked = f.locked;
    state.serverCurrent = handle->position.current;
    const Status delivered = Deliver(f.bytes, f.length, false, a.buffer, a.size, a.length);
    if (s == status::BufferTooSmall)
        return s;
    if (s == status::MoreData) {
        state.batchStamp = generation_;
        state.batchMode = a.mode & kDirectionBits;
        state.batchPosition = handle->position;
        CollectBatch(state);
    }
    if (delivered == status::Ok && a.lockFlag == 0)
        FillCache(handle, a, a.buffer, f.length);
    return delivered;
}

void Crxfile::CollectBatch(RemoteState& state) {
    // The further replies of the request: nothing more is sent.
    Ccombuffer& reply = connection_->Reply();
    PositionRecord position;
    for (;;) {
        const Status s = connection_->Transact(0);
        if (s != status::Ok && s != status::BufferTooSmall && s != status::MoreData) {
            // A failing reply (the end of the key, say) ends the batch; the
            // read that started it has succeeded.
            TakeReplyError(s);
            return;
        }
        const std::uint32_t start = reply.ReadOffset();
        RecordFields f;
        if (!ReadRecordFields(reply, position, f)) {
            ProtocolError();
            return;
        }
        // The entry keeps whether the server cut the record, so that serving
        // it later answers 22 whatever buffer the later read offers.
        state.batch.WriteU8(s == status::BufferTooSmall ? 1 : 0);
        state.batch.WriteBytes(reply.Data() + start, reply.ReadOffset() - start);
        state.serverCurrent = position.current;
        if (s != status::MoreData)
            return;
    }
}

void Crxfile::FillCache(const Cfilehandle* handle, const ReadArgs& a, const std::uint8_t* record,
                        std::uint16_t length) {
    cache_.filled = false;
    if (a.keyNumber == 0) {
        cache_.position = handle->position;
    } else {
        // Cached under its key 0, without neighbours.
        if (keys_.empty())
            return;
        std::uint8_t key[kMaxKeyLength];
        if (CKeyIndex::BuildKey(keys_[0], record, length, key) != status::Ok)
            return;
        if (cache_.position.pos.SetKey(key, keys_[0].keyLength) != status::Ok)
            return;
        cache_.position.pos.keyNumber = 0;
        cache_.position.previous = kNoAddress;
        cache_.position.current = handle->position.current;
        cache_.position.next = kNoAddress;
    }
    cache_.record.assign(record, record + length);
    cache_.stamp = generation_;
    cache_.filled = true;
}

} // namespace orv
