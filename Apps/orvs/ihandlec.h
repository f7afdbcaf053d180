#pragma once

// One open record file of a session: the record-file handle, the file name as
// the client sent it, and the read-ahead state that turns sequential reads
// into growing batches of records. The byte buffer of the Cdbuffer base is the
// file's record buffer: records read and written pass through it.

#include "orv/handle/fhandlefactory.h"
#include "orv/handle/ihandle.h"
#include "orv/wire/dbuffer.h"

#include <cstdint>
#include <memory>
#include <string>

namespace orvs {

class Cihandlec : public orv::Cdbuffer {
public:
    // Read-ahead directions.
    static constexpr std::int32_t kNone = 0;
    static constexpr std::int32_t kForward = 1;
    static constexpr std::int32_t kBackward = 2;
    // The batch count saturates here instead of doubling on without bound.
    static constexpr std::int32_t kBatchLimit = 1 << 24;

    // Takes a new handle from the factory; Valid() is false when none could be made.
    Cihandlec(orv::Cfhandlefactory& factory, std::string fileName, bool readAheadAllowed);
    // Deletes the handle (which releases its lock and detaches from the file).
    ~Cihandlec() override;

    bool Valid() const { return handle_ != nullptr; }
    orv::Cihandle& Handle() { return *handle_; }
    const std::string& FileName() const { return name_; }
    bool ReadAheadAllowed() const { return readAheadAllowed_ != 0; }

    std::int32_t BatchCount() const { return batchCount_; }
    std::int32_t Direction() const { return direction_; }
    std::int32_t SentInBatch() const { return sentInBatch_; }
    void SetSentInBatch(std::int32_t n) { sentInBatch_ = n; }
    void ClearReadAhead() {
        batchCount_ = 0;
        direction_ = kNone;
    }
    // Bounds the batch count after the first frame of an answer: the cap in
    // bytes divided by that frame's payload length, less one.
    void CapBatch(std::uint32_t capBytes, std::uint32_t firstPayload);

    // Read-ahead set-up of RecordRead: considered for an unlocked read with
    // mode 4 (next) or 2 (previous) on the handle's current key, with a key
    // that begins with the handle's key bytes; `capBytes` 0 switches it off.
    void SetupByKey(std::uint16_t key, const std::uint8_t* keyBytes, std::uint16_t keyLength,
                    int readMode, int lockFlag, std::uint32_t capBytes);
    // Read-ahead set-up of RecordGet: the address is the handle's next record
    // (forward) or previous record (backward) on its current key.
    void SetupByAddress(std::uint16_t key, std::uint32_t address, int lockFlag,
                        std::uint32_t capBytes);

    // RecordGet: read-ahead set-up, then the read by address into the record
    // buffer (which holds at least `bufferSize` bytes). The engine status, or
    // 401 when the read succeeded and starts a batch of two or more.
    orv::Status GetRecord(std::uint16_t key, std::uint32_t address, std::uint16_t bufferSize,
                          std::uint16_t* length, int lockFlag, std::uint32_t capBytes);

    // Makes the record buffer hold at least n bytes.
    void Hold(std::uint32_t n) { Reserve(n); }

private:
    // One step of the state machine with the direction of a continuing read
    // (kNone when the read is not a continuation).
    void Step(std::int32_t direction);

    std::unique_ptr<orv::Cihandle> handle_;
    std::uint16_t readAheadAllowed_ = 0;
    std::int32_t batchCount_ = 0;
    std::int32_t direction_ = kNone;
    std::int32_t sentInBatch_ = 0;
    std::string name_;
};

} // namespace orvs
