// The session's record-file requests: its table of open files, the record
// operations on a file handle and the read-ahead batches of sequential reads.
#include "database_root.h"
#include "ihandlec.h"
#include "server_state.h"
#include "session.h"

#include "orv/file/xfilemgr.h"
#include "orv/format/file_definition.h"
#include "orv/page/settings.h"
#include "orv/wire/protocol.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

namespace orvs {

namespace wire = orv::wire;
namespace status = orv::status;

namespace {

// Serves the client's requests on files and their records. FileOpen puts a handle object into
// files_ and returns its index, which later requests send back and LookupFile turns into the
// object again, until FileClose frees the slot. The handlers leave their answer in reply_: a
// result, or a status with an error text. RecordRead and RecordGet both finish in AnswerRead,
// which can send several records for one request. Finds, writes, unlocks and closes drop the
// read-ahead state with ClearReadAhead before the operation itself.
constexpr const char* kBadFileName = "Bad file name";
constexpr const char* kOutOfMemory = wire::kOutOfMemoryText;
// Handles travel as u16; the table never holds more entries than that names.
constexpr std::size_t kMaxFileSlots = 0xFFFF;
constexpr int kSharedOpenMode = 4;
constexpr int kExclusiveOpenMode = 3;

} // namespace

void Csession::AnswerMalformed() {
    wire::WriteFailure(reply_, wire::kMalformed, wire::kMalformedText);
}

// Writes only to the error log and leaves reply_ alone, so LookupFile can call it after its answer
// is already written.
void Csession::dumpFileHandles(const char* requestName, int requestedHandle) {
    ErrorLog().Log("[dumpFileHandles:%s:%s] lastFileOpen=%d lastFileClose=%d size=%zu "
                   "requestedHandle=%d",
                   requestName, id_.c_str(), lastFileOpen_, lastFileClose_, files_.size(),
                   requestedHandle);
    for (std::size_t i = 0; i < files_.size(); ++i) {
        // 0 stands for an empty slot as well as for a handle that is not valid. Other slots log
        // the address of their engine file, so equal numbers in two lines mean the same file
        // object.
        long identity = 0;
        if (files_[i] && files_[i]->Valid())
            identity =
                static_cast<long>(reinterpret_cast<std::intptr_t>(files_[i]->Handle().File()));
        ErrorLog().Log("[dumpFileHandles:%s:%s] index=%d handle=%ld", requestName, id_.c_str(),
                       static_cast<int>(i), identity);
    }
}

// On failure the answer is already in reply_ when this returns null, so callers just return and
// must not write another. The handle is unsigned, so the upper bound is the one range check
// needed. The pointer belongs to files_ and is dead once its slot is reset.
Cihandlec* Csession::LookupFile(const char* requestName, std::uint16_t handle) {
    if (handle < files_.size() && files_[handle])
        return files_[handle].get();
    // With three slots in the table, a read on handle 7 gives "File not open {RecordRead:7:3}". A
    // longer text would be cut to the array size by snprintf.
    char text[96];
    std::snprintf(text, sizeof text, "File not open {%s:%d:%zu}", requestName,
                  static_cast<int>(handle), files_.size());
    wire::WriteFailure(reply_, status::NotOpen, text);
    dumpFileHandles(requestName, handle);
    return nullptr;
}

// Shared by FileOpen and FileCreate. It must run while the handle object still exists, because the
// file name and the error text are both taken from it. When leftRoot is set, the status passed in
// is not sent.
void Csession::AnswerOpenFailure(Cihandlec& file, orv::Status s) {
    // The root check passed, but the path led out of the root when it was
    // opened (a folder on it became a link meanwhile): refused like the check
    // refuses.
    if (file.Handle().leftRoot) {
        CDatabaseRoot::LogRefusal(&ErrorLog(), file.FileName().c_str());
        wire::WriteFailure(reply_, status::BadFileName, kBadFileName);
        return;
    }
    wire::WriteFailure(reply_, s, file.Handle().GetErrorText());
}

// Resolves the path, picks a slot, builds the handle object and opens the file, and stores the
// object only after the open has worked. An early return therefore destroys the object and leaves
// the slot free.
void Csession::FileOpen() {
    wire::FileOpenRequest r;
    // The file opened is exactly the one the root check resolved.
    const std::string path = wire::DecodeFileOpen(request_, r) && !r.name.empty()
                                 ? ResolveClientPath(r.name.c_str())
                                 : std::string();
    // A request that does not decode, an empty name and a path the root check refuses all end here
    // with the same answer. Unlike in the other handlers, a malformed request is not reported as
    // malformed.
    if (path.empty()) {
        wire::WriteFailure(reply_, status::BadFileName, kBadFileName);
        return;
    }
    // The lowest free slot is reused before the table grows: with slots 0 and 2 taken and 1 empty,
    // the new handle is 1. The indices of open files never shift, since the client holds them as
    // handles.
    std::size_t slot = 0;
    while (slot < files_.size() && files_[slot])
        ++slot;
    std::unique_ptr<Cihandlec> file;
    try {
        if (slot == files_.size()) {
            // Slot 65534 is the last one that can be added. A full table is thrown as bad_alloc so
            // that it takes the same out-of-memory answer as a failed allocation.
            if (slot >= kMaxFileSlots)
                throw std::bad_alloc();
            // The new slot starts out null. If a later step fails it simply stays in the table as
            // a free slot, and the next FileOpen finds it.
            files_.emplace_back();
        }
        file =
            std::make_unique<Cihandlec>(factory_, r.name, clientHighest_ >= wire::kPositionVersion);
    } catch (const std::bad_alloc&) {
        file.reset();
    }
    if (!file || !file->Valid()) {
        wire::WriteFailure(reply_, status::OutOfMemory, kOutOfMemory);
        return;
    }
    file->ClearReadAhead();
    std::uint16_t flags = 0, recordLength = 0, keyCount = 0;
    const std::vector<orv::CKeyAdmin>* keys = nullptr;
    // The file is opened by the resolved path, while the handle object was built with the name as
    // the client sent it, which is the one AnswerOpenFailure logs.
    const orv::Status s =
        file->Handle().Open(path, r.openMode, &flags, &recordLength, &keyCount, &keys);
    if (s != status::Ok) {
        AnswerOpenFailure(*file, s);
        return;
    }
    // The reply must not announce more keys than the vector holds, as the writer gets a bare
    // pointer and this count. If keyCount is 5 but the vector has 3 entries, 3 are sent; without a
    // vector the count is 0.
    const auto count =
        static_cast<std::uint16_t>(std::min<std::size_t>(keyCount, keys ? keys->size() : 0));
    wire::WriteFileOpenReply(reply_, static_cast<std::uint16_t>(slot), flags, recordLength,
                             keys ? keys->data() : nullptr, count);
    files_[slot] = std::move(file);
    lastFileOpen_ = static_cast<std::uint16_t>(slot);
}

void Csession::FileClose() {
    wire::HandleRequest r;
    if (!wire::DecodeHandleRequest(request_, r))
        return AnswerMalformed();
    Cihandlec* file = LookupFile("FileClose", r.handle);
    if (!file)
        return;
    lastFileClose_ = r.handle;
    file->ClearReadAhead();
    const orv::Status s = file->Handle().Close();
    // The text is copied into a string before the slot is reset, because the reset destroys the
    // handle object that supplies it.
    const std::string text = s != status::Ok ? file->Handle().GetErrorText() : std::string();
    // The slot is freed even when Close reports an error, so the client cannot retry the close:
    // the handle is no longer open, and a later FileOpen may give out the same number.
    files_[r.handle].reset();
    if (s != status::Ok)
        wire::WriteFailure(reply_, s, text);
    else
        wire::WriteStatus(reply_, s);
}

// The handle object here is local and gets no slot in files_. After a successful create the client
// has no handle yet and must send FileOpen to use the file.
void Csession::FileCreate() {
    wire::FileCreateRequest r;
    const bool complete = wire::DecodeFileCreate(request_, r);
    const std::string path = r.name.empty() ? std::string() : ResolveClientPath(r.name.c_str());
    // The name is judged before completeness, so a cut-off request with a bad name is answered as
    // a bad file name, and one with a usable name as malformed.
    if (path.empty()) {
        wire::WriteFailure(reply_, status::BadFileName, kBadFileName);
        return;
    }
    if (!complete)
        return AnswerMalformed();
    std::unique_ptr<Cihandlec> file;
    try {
        file = std::make_unique<Cihandlec>(factory_, r.name, false);
    } catch (const std::bad_alloc&) {
        file.reset();
    }
    if (!file || !file->Valid()) {
        wire::WriteFailure(reply_, status::OutOfMemory, kOutOfMemory);
        return;
    }
    const orv::FileDefinition definition =
        orv::DecodeFileDefinition(r.definition.data(), r.definition.size());
    const orv::Status s = file->Handle().Create(path, definition);
    if (s != status::Ok)
        AnswerOpenFailure(*file, s);
    else
        wire::WriteStatus(reply_, s);
}

// Leaves the read-ahead state untouched, as FileStat does.
void Csession::RecordCount() {
    wire::HandleRequest r;
    if (!wire::DecodeHandleRequest(request_, r))
        return AnswerMalformed();
    Cihandlec* file = LookupFile("RecordCount", r.handle);
    if (!file)
        return;
    std::uint32_t count = 0;
    const orv::Status s = file->Handle().RecordCount(&count);
    if (s != status::Ok)
        wire::WriteFailure(reply_, s, file->Handle().GetErrorText());
    else
        wire::WriteRecordCountReply(reply_, count);
}

// Turns the result of a first read into one reply or a batch. Frames with status MoreData are sent
// from here and followed by another read; the frame with any other status ends the batch and stays
// in reply_. The caller must have the first record in file.Data() and, for a batch, the sent count
// already set.
void Csession::AnswerRead(Cihandlec& file, orv::Status s, std::uint16_t bufferSize,
                          std::uint16_t length) {
    orv::Cihandle& handle = file.Handle();
    for (;;) {
        if (s == status::Ok || s == status::BufferTooSmall || s == status::MoreData) {
            std::uint32_t n = std::min(length, bufferSize);
            // The length reported by the read may exceed what the client can take. With a length
            // of 300 and a buffer of 100, 100 bytes go out as BufferTooSmall, and since this
            // replaces a MoreData status the batch stops there.
            if (length > bufferSize)
                s = status::BufferTooSmall;
            // No frame may exceed the payload limit: a record that would is
            // cut to fit and answered as a cut record, which also ends a batch.
            const std::uint32_t overhead = wire::RecordReplyOverhead(handle.position);
            if (overhead + n > wire::kMaxPayload) {
                n = wire::kMaxPayload - overhead;
                s = status::BufferTooSmall;
            }
            wire::WriteRecordReply(reply_, s, handle.position, handle.LockedAddress(), file.Data(),
                                   static_cast<std::uint16_t>(n));
        } else {
            wire::WriteFailure(reply_, s, handle.GetErrorText());
        }
        if (s != status::MoreData)
            return;
        if (WriteMessage(false) < 0)
            return;
        // Only once the first frame is built is its real size known, so the batch limit is worked
        // out again from it here. This has to happen before reply_.Clear(), which discards that
        // length.
        if (file.SentInBatch() == 1)
            file.CapBatch(RecordReadAheadCap(), reply_.Length());
        reply_.Clear();
        file.Hold(std::max<std::uint32_t>(bufferSize, 1));
        // Reset so that a read which does not set the length cannot pass on that of the previous
        // record.
        length = 0;
        s = file.Direction() == Cihandlec::kForward
                ? handle.ReadNext(file.Data(), bufferSize, &length, 0)
                : handle.ReadPrevious(file.Data(), bufferSize, &length, 0);
        // Only a successful read counts towards the batch. Another status, such as the end of the
        // file, goes round the loop unchanged and becomes the closing frame.
        if (s == status::Ok) {
            file.SetSentInBatch(file.SentInBatch() + 1);
            // With a batch count of 3, the first record goes out as MoreData with the count at 1,
            // the second read makes it 2 and is again MoreData, and the third makes it 3 and is
            // sent as Ok.
            s = file.SentInBatch() < file.BatchCount() ? status::MoreData : status::Ok;
        }
    }
}

void Csession::RecordRead() {
    wire::RecordReadRequest r;
    if (!wire::DecodeRecordRead(request_, r))
        return AnswerMalformed();
    Cihandlec* file = LookupFile("RecordRead", r.handle);
    if (!file)
        return;
    const std::uint32_t cap = RecordReadAheadCap();
    // The batch is set up before the read, with the same key, mode and lock flag, because
    // BatchCount() is consulted as soon as the read returns.
    file->SetupByKey(r.key, r.keyBytes.data(), r.KeptKeyLength(), r.readMode, r.lockFlag, cap);
    // At least one byte is held, so a client buffer size of 0 still gives the read a real buffer.
    file->Hold(std::max<std::uint32_t>(r.bufferSize, 1));
    std::uint16_t length = 0;
    orv::Status s =
        file->Handle().ReadByKey(r.key, r.keyBytes.data(), r.KeptKeyLength(), file->Data(),
                                 r.bufferSize, &length, r.lockFlag, r.readMode);
    // A batch needs at least two records; with a count of 0 or 1 the single record is answered as
    // Ok. The record just read is number one of the batch, hence the sent count of 1.
    if (s == status::Ok && file->BatchCount() >= 2) {
        file->SetSentInBatch(1);
        s = status::MoreData;
    }
    AnswerRead(*file, s, r.bufferSize, length);
}

// Moves the handle to a key without reading the record; the reply carries the new position and no
// record data.
void Csession::RecordFind() {
    wire::RecordFindRequest r;
    if (!wire::DecodeRecordFind(request_, r))
        return AnswerMalformed();
    Cihandlec* file = LookupFile("RecordFind", r.handle);
    if (!file)
        return;
    file->ClearReadAhead();
    const orv::Status s =
        file->Handle().FindKey(r.key, r.keyBytes.data(), r.KeptKeyLength(), r.readMode);
    if (s != status::Ok)
        wire::WriteFailure(reply_, s, file->Handle().GetErrorText());
    else
        wire::WritePositionReply(reply_, file->Handle().position);
}

// When the client sends its own position, that is restored first, and the delete then works on the
// record the handle stands on. If restoring fails, nothing is deleted.
void Csession::RecordDelete() {
    wire::RecordDeleteRequest r;
    if (!wire::DecodeRecordDelete(request_, r, clientHighest_))
        return AnswerMalformed();
    Cihandlec* file = LookupFile("RecordDelete", r.handle);
    if (!file)
        return;
    orv::Cihandle& handle = file->Handle();
    orv::Status s = status::Ok;
    if (r.withPosition)
        s = handle.SetPosition(r.position);
    file->ClearReadAhead();
    if (s == status::Ok) {
        const std::uint32_t current = handle.position.current;
        // The record is deleted only if the handle's current record is the one the client named.
        // The separate test for kNoAddress matters when the client sends that very value: both
        // sides would be equal although there is no current record.
        s = current != orv::kNoAddress && current == r.address ? handle.Delete()
                                                               : status::NoCurrent;
    }
    if (s != status::Ok)
        wire::WriteFailure(reply_, s, handle.GetErrorText());
    else
        wire::WritePositionLockReply(reply_, handle.position, handle.LockedAddress());
}

// Copies the client's record into the handle's buffer, padded with zeros to the file's record
// length. A record of 20 bytes for a file with records of 64 leaves bytes 20 to 63 zero. The
// source must not lie in that same buffer, which is cleared before the copy.
void Csession::StageRecord(Cihandlec& file, const std::uint8_t* record, std::uint16_t length) {
    const orv::Cidxfile* engine = file.Handle().File();
    const std::uint32_t fileLength = engine ? engine->RecordLength() : 0;
    // The 1 keeps the buffer non-empty when both the record and the file's record length are 0, or
    // when there is no engine file.
    const std::uint32_t room = std::max<std::uint32_t>({length, fileLength, 1});
    file.Hold(room);
    std::memset(file.Data(), 0, room);
    if (length > 0)
        std::memcpy(file.Data(), record, length);
}

void Csession::RecordInsert() {
    wire::RecordWriteRequest r;
    if (!wire::DecodeRecordInsert(request_, r))
        return AnswerMalformed();
    Cihandlec* file = LookupFile("RecordInsert", r.handle);
    if (!file)
        return;
    StageRecord(*file, r.record, r.recordLength);
    file->ClearReadAhead();
    orv::Cihandle& handle = file->Handle();
    // The length passed on is the client's own, not the padded size of the staged buffer.
    const orv::Status s = handle.Insert(file->Data(), r.recordLength, r.positionKey);
    if (s != status::Ok)
        wire::WriteFailure(reply_, s, handle.GetErrorText());
    else
        wire::WritePositionReply(reply_, handle.position);
}

void Csession::RecordUpdate() {
    wire::RecordWriteRequest r;
    if (!wire::DecodeRecordUpdate(request_, r, clientHighest_))
        return AnswerMalformed();
    Cihandlec* file = LookupFile("RecordUpdate", r.handle);
    if (!file)
        return;
    // The record is staged before the position is restored, so the buffer is ready when Update
    // runs; if SetPosition fails, the staged bytes are simply not used.
    StageRecord(*file, r.record, r.recordLength);
    orv::Cihandle& handle = file->Handle();
    orv::Status s = status::Ok;
    if (r.withPosition)
        s = handle.SetPosition(r.position);
    file->ClearReadAhead();
    if (s == status::Ok)
        s = handle.Update(file->Data(), r.recordLength, r.positionKey);
    if (s != status::Ok)
        wire::WriteFailure(reply_, s, handle.GetErrorText());
    else
        wire::WritePositionLockReply(reply_, handle.position, handle.LockedAddress());
}

void Csession::RecordGet() {
    wire::RecordGetRequest r;
    if (!wire::DecodeRecordGet(request_, r))
        return AnswerMalformed();
    Cihandlec* file = LookupFile("RecordGet", r.handle);
    if (!file)
        return;
    std::uint16_t length = 0;
    // GetRecord receives the read-ahead cap and its status goes straight to AnswerRead, so no
    // batch is started here as RecordRead does.
    const orv::Status s =
        file->GetRecord(r.key, r.address, r.bufferSize, &length, r.lockFlag, RecordReadAheadCap());
    AnswerRead(*file, s, r.bufferSize, length);
}

void Csession::RecordUnlock() {
    wire::HandleRequest r;
    if (!wire::DecodeHandleRequest(request_, r))
        return AnswerMalformed();
    Cihandlec* file = LookupFile("RecordUnlock", r.handle);
    if (!file)
        return;
    file->ClearReadAhead();
    const orv::Status s = file->Handle().Unlock();
    if (s != status::Ok)
        wire::WriteFailure(reply_, s, file->Handle().GetErrorText());
    else
        wire::WriteStatus(reply_, s);
}

void Csession::FileStat() {
    wire::HandleRequest r;
    if (!wire::DecodeHandleRequest(request_, r))
        return AnswerMalformed();
    Cihandlec* file = LookupFile("FileStat", r.handle);
    if (!file)
        return;
    // Zeroed at the start, so bytes that FileStat does not fill are sent as zeros and not as
    // leftover stack contents.
    std::array<std::uint8_t, orv::kHandleFileStatSize> image{};
    const orv::Status s = file->Handle().FileStat(image.data());
    if (s != status::Ok)
        wire::WriteFailure(reply_, s, file->Handle().GetErrorText());
    else
        wire::WriteFileStatReply(reply_, image.data(), image.size());
}

// Acts on the whole process, not just on this session's files_: the open mode is a process setting
// and the file manager a single instance. The mode is set before the files are reopened, and the
// outcome is sent as a bare status without text.
void Csession::ReopenFiles(int mode) {
    orv::SetProcessOpenMode(mode);
    wire::WriteStatus(reply_, orv::Cxfilemgr::Instance().ReopenAllFiles(mode));
}

void Csession::FilesShared() {
    MainLog().Log("(ID %s) Reopening files in shared (copy-able) mode", id_.c_str());
    ReopenFiles(kSharedOpenMode);
}

void Csession::FilesExclusive() {
    MainLog().Log("(ID %s) Reopening files in exclusive (normal) mode", id_.c_str());
    ReopenFiles(kExclusiveOpenMode);
}

} // namespace orvs
