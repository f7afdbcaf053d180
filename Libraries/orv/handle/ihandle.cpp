/*
 * Turns handle calls into calls on the attached record file and wraps them in position upkeep and
 * the one-lock rule. OpenOrCreate attaches a file; Detach, reached from Close, destruction and
 * reopening, lets it go. Reads by key end in ReadByKeyAt and reads by address in ReadAt, and both
 * pass their status through KeepOneLock. The file moves the handle's position during a read, so
 * what one call leaves there decides where ReadNext, ReadPrevious and Delete act.
 */
#include "orv/handle/ihandle.h"

#include "orv/file/xfile.h"
#include "orv/format/header_page.h"
#include "orv/handle/remote_file.h"
#include "orv/name/filename.h"

#include <algorithm>
#include <cstring>

namespace orv {

Cihandle::~Cihandle() {
    // The destructor body runs before the base parts are destroyed, so the file still receives a
    // complete handle to release.
    Detach();
}

// Leaves the stored key bytes alone: with kNoKey as the key number, ReadNext and ReadPrevious
// refuse before they would use them.
void Cihandle::ResetPosition() {
    position.pos.keyNumber = kNoKey;
    position.previous = kNoAddress;
    position.current = kNoAddress;
    position.next = kNoAddress;
}

void Cihandle::ReleaseLock() {
    if (locked_ != kNoAddress && file_)
        file_->Unlock(this, locked_);
    // Forgotten whatever Unlock answered, and also when no file is attached, so a stale address
    // cannot be unlocked in a file opened later.
    locked_ = kNoAddress;
}

void Cihandle::Detach() {
    if (!file_)
        return;
    // Must come before file_ is cleared, because ReleaseLock reaches the file through it.
    ReleaseLock();
    Cidxfile* file = file_;
    // Cleared before the file is told, so the handle already counts as closed while Release runs.
    file_ = nullptr;
    file->Release(this);
}

Status Cihandle::Create(const std::string& name, const FileDefinition& definition) {
    errorText_.clear();
    leftRoot = false;
    const std::unique_ptr<Cfilename> resolved = Cfilename::Create(name);
    if (!resolved)
        return status::BadFileName;
    switch (resolved->Kind()) {
    case kLocalNameKind:
        return Cxfile::CreateLocal(resolved->Path(), definition, kOpenExclusive, &errorText_, this);
    case kTcpNameKind:
        return CreateRemoteFile(*resolved, definition, &errorText_);
    default:
        return status::NoConnection;
    }
}

Status Cihandle::OpenOrCreate(const std::string& name, std::uint8_t mode,
                              const FileDefinition* definition, std::uint16_t* flags,
                              std::uint16_t* recordLength, std::uint16_t* keyCount,
                              const std::vector<CKeyAdmin>** keys) {
    // A handle opened again leaves its former file first, so that file's use
    // count and the lock the handle held do not outlive it.
    Detach();
    ResetPosition();
    openMode = mode;
    errorText_.clear();

    Cidxfile* file = nullptr;
    // On failure the text collected in errorText_ is what GetErrorText answers for a handle that
    // has no file.
    const Status s = Cidxfile::OpenByName(this, name, mode, definition, &errorText_, &file);
    if (s != status::Ok)
        return s;
    file_ = file;
    // Either bit is enough to select flush mode 2; a mode with neither leaves the file's flush
    // mode as it was.
    if (mode & (kOpenNoWriteThrough | kOpenExclusive))
        file_->SetFlushMode(2);

    // Each of the four results is optional, and a null pointer skips it. None is written when the
    // open fails.
    if (flags)
        *flags = file_->Flags();
    if (recordLength)
        *recordLength = file_->RecordLength();
    // Hands out the file's own key list, not a copy, so the caller must not free it or rely on it
    // after the file is gone.
    if (keys)
        *keys = &file_->Keys();
    // A file without keys answers 0 whatever its flags, and a key-only file answers 1 even if
    // KeyCount() differs.
    if (keyCount) {
        if (file_->Keys().empty())
            *keyCount = 0;
        else if (file_->Flags() & format::kFileKeyOnly)
            *keyCount = 1;
        else
            *keyCount = file_->KeyCount();
    }
    return status::Ok;
}

Status Cihandle::Open(const std::string& name, std::uint8_t mode, std::uint16_t* flags,
                      std::uint16_t* recordLength, std::uint16_t* keyCount,
                      const std::vector<CKeyAdmin>** keys) {
    return OpenOrCreate(name, mode, nullptr, flags, recordLength, keyCount, keys);
}

Status Cihandle::Close() {
    if (!file_)
        return status::NotOpen;
    Detach();
    return status::Ok;
}

Status Cihandle::FileStat(std::uint8_t* buffer) {
    if (!file_)
        return status::NotOpen;
    // The caller's buffer must have room for kHandleFileStatSize bytes, as no size is passed in.
    return file_->FileStat(this, buffer, kHandleFileStatSize);
}

Status Cihandle::RecordCount(std::uint32_t* count) {
    if (!file_)
        return status::NotOpen;
    return file_->RecordCount(this, count);
}

Status Cihandle::FindKey(std::uint16_t key, const std::uint8_t* keyBytes, std::uint16_t keyLength,
                         int readMode) {
    if (!file_)
        return status::NotOpen;
    // Done before the key number changes, so key bytes that cannot be stored leave the former
    // number in place.
    if (Status s = position.pos.SetKey(keyBytes, keyLength); s != status::Ok)
        return s;
    position.pos.keyNumber = key;
    return file_->FindKey(this, key, nullptr, false, readMode);
}

Status Cihandle::ReadByKey(std::uint16_t key, const std::uint8_t* keyBytes, std::uint16_t keyLength,
                           std::uint8_t* buffer, std::uint16_t size, std::uint16_t* length,
                           int lockFlag, int readMode) {
    if (!file_)
        return status::NotOpen;
    if (Status s = position.pos.SetKey(keyBytes, keyLength); s != status::Ok)
        return s;
    return ReadByKeyAt(key, buffer, size, length, lockFlag, readMode);
}

Status Cihandle::ReadByKeyAt(std::uint16_t key, std::uint8_t* buffer, std::uint16_t size,
                             std::uint16_t* length, int lockFlag, int readMode) {
    if (!file_)
        return status::NotOpen;
    // Set before the read and not restored on failure, so a later ReadNext walks this key even if
    // the read found nothing.
    position.pos.keyNumber = key;
    const Status s = file_->ReadByKey(this, key, buffer, size, length, false, lockFlag, readMode);
    return KeepOneLock(s, lockFlag);
}

Status Cihandle::ReadAt(std::uint32_t address, std::uint8_t* buffer, std::uint16_t size,
                        std::uint16_t* length, int lockFlag) {
    if (!file_)
        return status::NotOpen;
    const Status s = file_->ReadByAddress(this, length, buffer, size, address, lockFlag);
    return KeepOneLock(s, lockFlag);
}

// Relies on the file having moved position.current to the record just read. With 500 locked, a
// locked read of 800 unlocks 500 and records 800. A read with lockFlag 0 leaves the lock on 500
// untouched.
Status Cihandle::KeepOneLock(Status s, int lockFlag) {
    if (lockFlag == 0 || !Cxfile::ReadKeepsLock(s))
        return s;
    // Reading the held record again must not release anything, since that would drop the lock the
    // caller has just asked for.
    if (locked_ != position.current) {
        ReleaseLock();
        locked_ = position.current;
    }
    return s;
}

Status Cihandle::ReadByAddress(std::uint16_t key, std::uint32_t address, std::uint8_t* buffer,
                               std::uint16_t size, std::uint16_t* length, int lockFlag) {
    position.pos.keyNumber = key;
    return ReadAt(address, buffer, size, length, lockFlag);
}

Status Cihandle::ReadFirst(std::uint16_t key, std::uint8_t* buffer, std::uint16_t size,
                           std::uint16_t* length, int lockFlag) {
    return ReadByKeyAt(key, buffer, size, length, lockFlag, kReadFirst);
}

Status Cihandle::ReadLast(std::uint16_t key, std::uint8_t* buffer, std::uint16_t size,
                          std::uint16_t* length, int lockFlag) {
    return ReadByKeyAt(key, buffer, size, length, lockFlag, kReadLast);
}

Status Cihandle::ReadNext(std::uint8_t* buffer, std::uint16_t size, std::uint16_t* length,
                          int lockFlag) {
    // Tested before attachment, so a fresh handle answers NoCurrent here, not NotOpen.
    if (position.pos.keyNumber == kNoKey)
        return status::NoCurrent;
    // A known link is read directly by address; ReadAt leaves the key number alone, so the walk
    // stays in the same key.
    if (position.next != kNoAddress)
        return ReadAt(position.next, buffer, size, length, lockFlag);
    return ReadByKeyAt(position.pos.keyNumber, buffer, size, length, lockFlag, kReadNext);
}

Status Cihandle::ReadPrevious(std::uint8_t* buffer, std::uint16_t size, std::uint16_t* length,
                              int lockFlag) {
    if (position.pos.keyNumber == kNoKey)
        return status::NoCurrent;
    if (position.previous != kNoAddress)
        return ReadAt(position.previous, buffer, size, length, lockFlag);
    return ReadByKeyAt(position.pos.keyNumber, buffer, size, length, lockFlag, kReadPrevious);
}

Status Cihandle::ReadStorageRun(bool first, std::uint16_t size, StorageRun* run) {
    // Emptied before the checks, so a caller never finds records of an earlier run after an error.
    run->Clear();
    if (!file_)
        return status::NotOpen;
    if (!first && position.pos.keyNumber == kNoKey)
        return status::NoCurrent;
    // Must follow the kNoKey test, which it would otherwise defeat. It also switches later
    // ReadNext and ReadPrevious calls to storage order.
    position.pos.keyNumber = kStorageOrder;
    return file_->ReadStorageRun(this, first ? kReadFirst : kReadNext, size, run);
}

Status Cihandle::Insert(const std::uint8_t* record, std::uint16_t length, std::uint16_t key) {
    if (!file_)
        return status::NotOpen;
    return file_->Insert(this, record, length, key, WriteThrough());
}

Status Cihandle::Update(const std::uint8_t* record, std::uint16_t length, std::uint16_t key) {
    if (!file_)
        return status::NotOpen;
    const Status s = file_->Update(this, record, length, key, WriteThrough());
    if (s == status::Ok)
        ReleaseLock();
    return s;
}

Status Cihandle::Delete() {
    if (!file_)
        return status::NotOpen;
    if (position.current == kNoAddress)
        return status::NoCurrent;
    const Status s = file_->Delete(this, position.current, WriteThrough());
    if (s == status::Ok) {
        ReleaseLock();
        // A second Delete without a read in between answers NoCurrent. The previous and next
        // addresses are not cleared here.
        position.current = kNoAddress;
    }
    return s;
}

// Succeeds even when nothing is locked or no file is attached.
Status Cihandle::Unlock() {
    ReleaseLock();
    return status::Ok;
}

Status Cihandle::NotSupported(std::uint32_t, const void*, std::uint32_t) {
    return status::NotSupported;
}

std::uint16_t Cihandle::GetFileFlags() const {
    // A result of 0 can also mean that no file is attached; IsOpen tells the two apart.
    return file_ ? file_->Flags() : 0;
}

std::string Cihandle::GetErrorText() {
    return file_ ? file_->GetErrorText() : errorText_;
}

Status Cihandle::SetPosition(const PositionRecord& from) {
    // The only step that can fail comes first, so on failure the key number and the three
    // addresses stay as they were. The held lock is not moved either way.
    if (Status s = position.pos.SetKey(from.pos.Key(), from.pos.KeyLength()); s != status::Ok)
        return s;
    position.pos.keyNumber = from.pos.keyNumber;
    position.previous = from.previous;
    position.current = from.current;
    position.next = from.next;
    return status::Ok;
}

Status Cihandle::GetCurrentAddress(std::uint32_t* address) const {
    *address = kNoAddress;
    if (!file_)
        return status::NotOpen;
    if (position.current == kNoAddress)
        return status::NoCurrent;
    *address = position.current;
    return status::Ok;
}

std::size_t Cihandle::CopyKey(std::uint8_t* buffer, std::size_t size) const {
    // Cuts silently: a 12-byte key copied into 8 bytes gives the first 8 and answers 8.
    const std::size_t n = std::min<std::size_t>(size, position.pos.KeyLength());
    // With nothing to copy the pointers may be null, which memcpy does not permit even for a
    // length of 0.
    if (n > 0)
        std::memcpy(buffer, position.pos.Key(), n);
    return n;
}

} // namespace orv
