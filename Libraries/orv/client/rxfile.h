// Crxfile: a record file that a database manager server holds. Every
// operation of the record-file interface becomes one request on the shared
// connection to that server; each handle has a file handle of its own on the
// server, so positions and record locks are per handle there too.
//
// One Crxfile serves every handle of the process that opens the same path
// (ignoring ASCII letter case) on the same server; the last release deletes
// it and gives its use of the connection back.
//
// Two caches save round trips, both valid only while the file's generation is
// unchanged (every delete, insert, update, unlock and locking read through
// this process raises it; changes by other clients are not seen):
//  - per handle, a read-ahead buffer with the records the server sends after
//    a reply with status 401 (its batches of next and previous reads);
//  - per file, the last record read without a lock, which answers a repeated
//    exact read on key 0.
//
// The server moves and drops a handle's lock itself with each locking read,
// update and delete; the file follows the locked address the replies report,
// so unlocking a record the server no longer holds sends nothing.
//
// Threads may open and release handles of the same file at once: the
// process's list finds or adds a file under one lock, so they share one file,
// and the file's own lock takes their open and close requests in turn. The
// connection still carries one request at a time, so other requests on the
// files of one server come from one thread at a time.
#pragma once

#include "orv/file/file_handle.h"
#include "orv/file/idxfile.h"
#include "orv/file/position.h"
#include "orv/format/file_definition.h"
#include "orv/name/filename.h"
#include "orv/os/status.h"
#include "orv/wire/combuffer.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace orv {

class Cclient;

namespace wire {
enum class Opcode : std::uint16_t;
} // namespace wire

class Crxfile final : public Cidxfile {
public:
    // File flag bit that marks a remote file.
    static constexpr std::uint16_t kRemoteFlag = 0x2000;

    // Opens the file `name` (a TCP name and the server-side path) on its
    // server for `handle` and attaches the handle; with a definition the file
    // is created first. The name is kept by a new file or released. On
    // failure `errorText` receives the server's text, when there is one.
    static Status OpenRemote(Cfilehandle* handle, std::unique_ptr<Cfilename> name,
                             std::uint8_t openMode, std::string* errorText,
                             const FileDefinition* definition, Crxfile** file);
    // Creates the file on the server without opening it.
    static Status CreateRemote(const Cfilename& name, const FileDefinition& definition,
                               std::string* errorText);

    ~Crxfile() override;

    // Closes the handle's server-side file (its status is not looked at) and
    // detaches the handle; the last release deletes the file. Always 0.
    Status Release(Cfilehandle* handle) override;
    // The file definition image; 22 without a request for a buffer under 16 bytes.
    Status FileStat(Cfilehandle* handle, std::uint8_t* buffer, std::size_t size) override;
    Status RecordCount(Cfilehandle* handle, std::uint32_t* count) override;
    Status ReadByAddress(Cfilehandle* handle, std::uint16_t* length, std::uint8_t* buffer,
                         std::uint16_t size, std::uint32_t address, int lockFlag) override;
    // Key number 0xFFFF reads in storage order; other numbers at or above the
    // key count answer 6 without a request.
    Status ReadByKey(Cfilehandle* handle, std::uint16_t key, std::uint8_t* buffer,
                     std::uint16_t size, std::uint16_t* length, bool keyFromRecord, int lockFlag,
                     int readMode) override;
    Status FindKey(Cfilehandle* handle, std::uint16_t key, const std::uint8_t* source,
                   bool keyFromRecord, int readMode) override;
    // The write-through flag is not sent: the server applies its own.
    Status Delete(Cfilehandle* handle, std::uint32_t address, bool writeThrough) override;
    Status Insert(Cfilehandle* handle, const std::uint8_t* record, std::uint16_t length,
                  std::uint16_t key, bool writeThrough) override;
    Status Update(Cfilehandle* handle, const std::uint8_t* record, std::uint16_t length,
                  std::uint16_t key, bool writeThrough) override;
    Status Unlock(const Cfilehandle* handle, std::uint32_t address) override;
    // No effect on a remote file.
    void SetFlushMode(int value) override;
    std::string GetErrorText() override;
    // Always 0: the server does not report it.
    std::uint64_t GetFileTime() override;

    // For tests: the remote files of the process, and this file's generation.
    static std::size_t FileCount();
    std::uint32_t Generation() const { return generation_; }

private:
    // What the file keeps for each attached handle.
    struct RemoteState {
        std::uint16_t serverHandle = 0xFFFF;      // none
        std::uint32_t serverCurrent = kNoAddress; // the server handle's record, as last learnt
        std::uint32_t serverLocked = kNoAddress;  // the record it holds locked, as last learnt
        // Records of a batch: u8 cut flag, u16 length, P, u32 locked, bytes.
        Ccombuffer batch;
        PositionRecord batchPosition; // of the record last served from (or before) the batch
        int batchMode = 0;            // kReadNext or kReadPrevious
        std::uint32_t batchStamp = 0; // the generation when the batch started
    };

    // The last record read without a lock.
    struct RecordCache {
        bool filled = false;
        std::uint32_t stamp = 0;
        std::vector<std::uint8_t> record;
        PositionRecord position;
    };

    struct ReadArgs {
        int lockFlag = 0;
        int mode = kReadExact;
        std::uint16_t keyNumber = 0;
        bool byAddress = false;             // else a read by key
        std::uint32_t address = kNoAddress; // of a read by address
        const std::uint8_t* key = nullptr;
        std::uint16_t keyLength = 0;
        std::uint8_t* buffer = nullptr;
        std::uint16_t size = 0;
        std::uint16_t* length = nullptr;
    };

    // The key number and key bytes a read or find request carries.
    struct RequestKey {
        std::uint16_t number = 0;
        std::uint16_t length = 0;
        std::uint8_t bytes[kMaxKeyLength] = {};
    };

    // A file that is not connected yet: the first open connects it.
    explicit Crxfile(std::unique_ptr<Cfilename> name);

    // Gives back one use (an attached handle or an open in progress); the
    // last unlinks the file from the process's list, which deletes it.
    static void ReleaseUse(Crxfile* file);
    // Under the file's lock: connects the file when it is not, opens the
    // file on the server for `handle` and attaches the handle. A failing
    // open gives the server's text to `errorText`.
    Status Attach(Cfilehandle* handle, std::uint8_t openMode, std::string* errorText);
    RemoteState* StateOf(const Cfilehandle* handle);

    Status SendOpen(RemoteState& state, std::uint8_t openMode);
    // Builds the key table from the descriptors of an open reply; 2 when they
    // do not describe keys of this file's records.
    Status ReadKeyTable(std::uint16_t keyCount);
    Status MakeRequestKey(const Cfilehandle* handle, std::uint16_t key, const std::uint8_t* record,
                          std::size_t recordLength, bool keyFromRecord, int readMode,
                          bool storageOrderAllowed, RequestKey& out);

    Status Read(Cfilehandle* handle, RemoteState& state, const ReadArgs& a);
    bool ServeFromCache(Cfilehandle* handle, const ReadArgs& a, Status* result);
    bool ServeFromBatch(Cfilehandle* handle, RemoteState& state, const ReadArgs& a, Status* result);
    void CollectBatch(RemoteState& state);
    void FillCache(const Cfilehandle* handle, const ReadArgs& a, const std::uint8_t* record,
                   std::uint16_t length);

    // Insert (`update` false) and Update: the record, for an update the
    // handle's position after it; the handle takes the reply's position.
    Status WriteRecord(Cfilehandle* handle, bool update, const std::uint8_t* record,
                       std::uint16_t length, std::uint16_t key);

    // Builds a request that carries only the server handle.
    void PutHandleRequest(wire::Opcode op, std::uint16_t serverHandle);
    // Gives the handle's server-side file back, when it has one; the status
    // is not looked at.
    void CloseServerHandle(RemoteState& state);
    // Sends the request built in the connection's request buffer and answers
    // the reply's status; a failing reply's text becomes the error text.
    Status Exchange();
    // The handle's position from the reply of a change or a find (and the
    // lock the server holds, when the reply carries it, `withLock`).
    Status TakePosition(Cfilehandle* handle, RemoteState& state, bool withLock);
    // The text of a failing reply becomes the file's error text; answers `s`.
    Status TakeReplyError(Status s);
    // A reply that breaks the protocol: the connection is closed, 99.
    Status ProtocolError();

    std::unique_ptr<Cfilename> name_;
    std::uint32_t uses_ = 0; // under the process's list lock
    std::shared_ptr<Cclient> connection_;
    std::uint32_t generation_ = 0;
    bool described_ = false; // the key table was built by a successful open
    std::unordered_map<const Cfilehandle*, RemoteState> states_;
    RecordCache cache_;
    std::string errorText_;
};

} // namespace orv
