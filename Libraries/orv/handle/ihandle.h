// Cihandle: the handle of every program. It keeps its position (the
// Cfilehandle part, moved by the file in record operations), the address of
// the one record it holds locked, and its own error text for failures that
// happen before a file is attached.
//
// Reading on: after a read by key in a key without duplicates the previous
// and next addresses are unknown, so ReadNext and ReadPrevious search the key
// again from the handle's key bytes; in keys with duplicates the file hands
// back the record's duplicate links, which are followed first, so every record
// of one key value is visited (in insertion order forward, reverse backward).
//
// One lock per handle: a locked read that succeeds (or only cuts the record
// to the buffer) makes the record read the locked one and releases the lock
// the handle held before on another record. Update, Delete, Unlock, Close and
// destruction release it; a failed read, update or delete keeps it.
//
// A handle is used by one thread at a time; the file serialises its handles.
#pragma once

#include "orv/file/file_handle.h"
#include "orv/file/idxfile.h"
#include "orv/handle/fhandle.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace orv {

class Cihandle : public Cfhandle, public Cfilehandle {
public:
    // Not attached, no key, no addresses, open mode 3.
    Cihandle() = default;
    // Releases the held lock and detaches from the file.
    ~Cihandle() override;

    Status Create(const std::string& name, const FileDefinition& definition) override;
    Status OpenOrCreate(const std::string& name, std::uint8_t openMode,
                        const FileDefinition* definition, std::uint16_t* flags,
                        std::uint16_t* recordLength, std::uint16_t* keyCount,
                        const std::vector<CKeyAdmin>** keys) override;
    Status Open(const std::string& name, std::uint8_t openMode, std::uint16_t* flags,
                std::uint16_t* recordLength, std::uint16_t* keyCount,
                const std::vector<CKeyAdmin>** keys) override;
    // 3 when not attached.
    Status Close() override;
    Status FileStat(std::uint8_t* buffer) override;
    Status RecordCount(std::uint32_t* count) override;
    // Store the key bytes (101 when they cannot be stored) and the key number,
    // then work from the handle's own key bytes.
    Status FindKey(std::uint16_t key, const std::uint8_t* keyBytes, std::uint16_t keyLength,
                   int readMode) override;
    Status ReadByKey(std::uint16_t key, const std::uint8_t* keyBytes, std::uint16_t keyLength,
                     std::uint8_t* buffer, std::uint16_t size, std::uint16_t* length, int lockFlag,
                     int readMode) override;
    // Later next and previous reads follow `key`.
    Status ReadByAddress(std::uint16_t key, std::uint32_t address, std::uint8_t* buffer,
                         std::uint16_t size, std::uint16_t* length, int lockFlag) override;
    Status ReadFirst(std::uint16_t key, std::uint8_t* buffer, std::uint16_t size,
                     std::uint16_t* length, int lockFlag) override;
    Status ReadLast(std::uint16_t key, std::uint8_t* buffer, std::uint16_t size,
                    std::uint16_t* length, int lockFlag) override;
    // 8 without a key to walk.
    Status ReadNext(std::uint8_t* buffer, std::uint16_t size, std::uint16_t* length,
                    int lockFlag) override;
    Status ReadPrevious(std::uint8_t* buffer, std::uint16_t size, std::uint16_t* length,
                        int lockFlag) override;
    // Reads in storage order without record locks, from the first record or
    // after the handle's current one: the records one read bracket takes
    // from that record's page (idxfile.h). 8 when going on without a
    // current record.
    virtual Status ReadStorageRun(bool first, std::uint16_t size, StorageRun* run);
    // Written through to disk unless the open mode has bit 0x08.
    Status Insert(const std::uint8_t* record, std::uint16_t length, std::uint16_t key) override;
    Status Update(const std::uint8_t* record, std::uint16_t length, std::uint16_t key) override;
    // Deletes the current record (8 without one).
    Status Delete() override;
    Status Unlock() override;
    Status NotSupported(std::uint32_t a, const void* b, std::uint32_t c) override;
    bool IsOpen() const override { return file_ != nullptr; }
    std::uint16_t GetFileFlags() const override;
    std::string GetErrorText() override;

    // Copies a position (key number, key bytes, previous, current and next
    // address) into the handle; 101 when the key bytes cannot be stored.
    Status SetPosition(const PositionRecord& from);
    // 3 when not attached, 8 without a current record, else 0 and the address.
    Status GetCurrentAddress(std::uint32_t* address) const;
    // Copies the handle's key bytes, at most `size` of them; answers the count.
    std::size_t CopyKey(std::uint8_t* buffer, std::size_t size) const;

    // The record the handle holds locked (0xFFFFFFFF for none).
    std::uint32_t LockedAddress() const { return locked_; }
    Cidxfile* File() const { return file_; }
    // Attaches the handle to a file that has already put it in its handle list.
    void AttachTo(Cidxfile* file) { file_ = file; }

private:
    void ResetPosition();
    bool WriteThrough() const { return (openMode & kOpenNoWriteThrough) == 0; }
    // Reads by key with the handle's own key bytes.
    Status ReadByKeyAt(std::uint16_t key, std::uint8_t* buffer, std::uint16_t size,
                       std::uint16_t* length, int lockFlag, int readMode);
    Status ReadAt(std::uint32_t address, std::uint8_t* buffer, std::uint16_t size,
                  std::uint16_t* length, int lockFlag);
    // After a read: a locked read that kept its lock moves the held lock to
    // the current record. Answers `s`.
    Status KeepOneLock(Status s, int lockFlag);
    void ReleaseLock();
    void Detach();

    std::uint32_t locked_ = kNoAddress;
    Cidxfile* file_ = nullptr;
    std::string errorText_;
};

} // namespace orv
