// The record-file interface: one object per open record file and process,
// shared by every handle attached to it. The local file (Cxfile) implements
// it, and so will the remote one; handles reach a file only through it.
//
// Every operation that works for a handle takes that handle: the file moves
// the handle's position (file_handle.h) and owns the record lock the handle
// holds. Statuses as in orv/os/status.h; nothing throws.
#pragma once

#include "orv/file/file_handle.h"
#include "orv/file/key_table.h"
#include "orv/file/storage_run.h"
#include "orv/os/rwlock.h"
#include "orv/os/status.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace orv {

struct FileDefinition;

// Read modes of ReadByKey and FindKey, bits that pick the key a read lands
// on: the exact key; the one before it or the one after it (with the exact
// bit as well, the exact key when it is there). The extreme bit with a
// direction lands on the first or the last key, whatever the key given.
inline constexpr int kReadExact = 1;
inline constexpr int kReadPrevious = 2;
inline constexpr int kReadNext = 4;
inline constexpr int kReadExtreme = 8;
inline constexpr int kReadFirst = kReadExtreme | kReadNext;
inline constexpr int kReadLast = kReadExtreme | kReadPrevious;

class Cidxfile {
public:
    Cidxfile() = default;
    // Frees the key table.
    virtual ~Cidxfile() = default;
    Cidxfile(const Cidxfile&) = delete;
    Cidxfile& operator=(const Cidxfile&) = delete;

    // Detaches the handle; the last release closes the file.
    virtual Status Release(Cfilehandle* handle) = 0;
    // The file definition image into `buffer` (see format/file_definition.h).
    virtual Status FileStat(Cfilehandle* handle, std::uint8_t* buffer, std::size_t size) = 0;
    virtual Status RecordCount(Cfilehandle* handle, std::uint32_t* count) = 0;
    virtual Status ReadByAddress(Cfilehandle* handle, std::uint16_t* length, std::uint8_t* buffer,
                                 std::uint16_t size, std::uint32_t address, int lockFlag) = 0;
    // The key comes from `buffer` (a record) when keyFromRecord is set, else
    // from the handle's own key bytes and key number.
    virtual Status ReadByKey(Cfilehandle* handle, std::uint16_t key, std::uint8_t* buffer,
                             std::uint16_t size, std::uint16_t* length, bool keyFromRecord,
                             int lockFlag, int readMode) = 0;
    virtual Status FindKey(Cfilehandle* handle, std::uint16_t key, const std::uint8_t* source,
                           bool keyFromRecord, int readMode) = 0;
    // Reads in storage order without record locks (readMode kReadFirst, or
    // kReadNext after the handle's current record) into `run`: the records
    // the next read by key number kStorageOrder would give, as many as one
    // read bracket finds on that record's page, each no longer than `size`.
    // The status is that read's; the handle is left on the run's last record.
    // This form reads one record; the local file reads the page's run.
    virtual Status ReadStorageRun(Cfilehandle* handle, int readMode, std::uint16_t size,
                                  StorageRun* run);
    virtual Status Delete(Cfilehandle* handle, std::uint32_t address, bool writeThrough) = 0;
    // `key` names the key whose position the handle takes on the new record.
    virtual Status Insert(Cfilehandle* handle, const std::uint8_t* record, std::uint16_t length,
                          std::uint16_t key, bool writeThrough) = 0;
    virtual Status Update(Cfilehandle* handle, const std::uint8_t* record, std::uint16_t length,
                          std::uint16_t key, bool writeThrough) = 0;
    // Releases the handle's lock of the record at `address`.
    virtual Status Unlock(const Cfilehandle* handle, std::uint32_t address) = 0;
    // Values 0, 1 and 2 make the file's flush mode 2, 1 and 0 (only flush mode
    // 1 forces buffers to disk); other values change nothing.
    virtual void SetFlushMode(int value) = 0;
    // A copy of the text of the last error, taken under the file's lock: the
    // file's own text may be rewritten by another thread at any time.
    virtual std::string GetErrorText() = 0;
    // Last-write time as a Windows file time; 0 when it cannot be read.
    virtual std::uint64_t GetFileTime() = 0;

    // Opens the file `name` for `handle` and attaches the handle: the name's
    // kind decides the implementation (0 local, 1 remote). With a definition
    // the file is created first. 11 when no name object can be made, 99 for
    // a kind that is not served. On failure `errorText` gets the failure's
    // text, when there is one.
    static Status OpenByName(Cfilehandle* handle, const std::string& name, std::uint8_t openMode,
                             const FileDefinition* definition, std::string* errorText,
                             Cidxfile** file);

    Crwlock& FileLock() { return lock_; }
    // What the file says of itself (valid while it is open).
    std::uint16_t Flags() const { return flags_; }
    std::uint16_t RecordLength() const { return recordLength_; }
    std::uint16_t KeyCount() const { return keyCount_; }
    const std::vector<CKeyAdmin>& Keys() const { return keys_; }
    const std::vector<Cfilehandle*>& Handles() const { return handles_; }

protected:
    // The file's own lock: held exclusive by every operation, except that
    // reads of a local file that may run side by side hold it shared (see
    // Cxfile).
    Crwlock lock_;
    std::uint16_t flags_ = 0;
    std::uint16_t recordLength_ = 0;
    std::uint16_t keyCount_ = 0;
    std::vector<CKeyAdmin> keys_;
    std::vector<Cfilehandle*> handles_; // attached handles, newest first
};

} // namespace orv
