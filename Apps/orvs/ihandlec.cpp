/*
 * Decides for each read of an open record file how many records the answer may carry. The set-up
 * methods compare the read with the handle's position and pass a direction to Step, which grows or
 * clears the batch count. They rely on the position left by the previous read, so set-up must come
 * before the read, as in GetRecord.
 */
#include "ihandlec.h"

#include "orv/file/idxfile.h"

#include <algorithm>
#include <cstring>

namespace orvs {

Cihandlec::Cihandlec(orv::Cfhandlefactory& factory, std::string fileName, bool readAheadAllowed)
    : readAheadAllowed_(readAheadAllowed ? 1 : 0), name_(std::move(fileName)) {
    std::unique_ptr<orv::Cfhandle> made = factory.CreateHandle();
    if (auto* handle = dynamic_cast<orv::Cihandle*>(made.get())) {
        // Ownership moves only once the cast has succeeded; a handle of another type is deleted
        // with `made`, and handle_ stays null.
        made.release();
        handle_.reset(handle);
    }
}

Cihandlec::~Cihandlec() = default;

void Cihandlec::Step(std::int32_t direction) {
    if (direction == kNone) {
        ClearReadAhead();
    } else if (direction_ == direction) {
        // Counts run 1, 2, 4 and so on; from half the limit the next step is the limit itself, so
        // doubling cannot overflow. A count capped to 0 stays 0 until the direction is cleared.
        batchCount_ = batchCount_ >= kBatchLimit / 2 ? kBatchLimit : batchCount_ * 2;
    } else if (direction_ == kNone) {
        direction_ = direction;
        batchCount_ = 1;
    } else {
        // A turn: the next read in the new direction starts again at one.
        ClearReadAhead();
    }
}

void Cihandlec::CapBatch(std::uint32_t capBytes, std::uint32_t firstPayload) {
    if (firstPayload == 0)
        return;
    // A cap below one frame gives 0, not a negative count that later doublings
    // would drive past the range of the count.
    const std::int64_t cap = std::max<std::int64_t>(0, std::int64_t{capBytes / firstPayload} - 1);
    // With a cap of 1000 bytes and a first payload of 300, 1000 / 300 - 1 gives 2, so a count of 4
    // drops to 2.
    if (batchCount_ > cap)
        batchCount_ = static_cast<std::int32_t>(cap);
}

void Cihandlec::SetupByKey(std::uint16_t key, const std::uint8_t* keyBytes, std::uint16_t keyLength,
                           int readMode, int lockFlag, std::uint32_t capBytes) {
    std::int32_t direction = kNone;
    if (readAheadAllowed_ && capBytes > 0 && lockFlag == 0 && handle_) {
        const orv::Clogpos& pos = handle_->position.pos;
        // The length is tested first, so that memcmp reads no more of keyBytes than keyLength
        // covers.
        const bool sameKey =
            key == pos.keyNumber && keyLength >= pos.KeyLength() &&
            (pos.KeyLength() == 0 || std::memcmp(keyBytes, pos.Key(), pos.KeyLength()) == 0);
        if (sameKey && readMode == orv::kReadNext)
            direction = kForward;
        else if (sameKey && readMode == orv::kReadPrevious)
            direction = kBackward;
    }
    Step(direction);
}

void Cihandlec::SetupByAddress(std::uint16_t key, std::uint32_t address, int lockFlag,
                               std::uint32_t capBytes) {
    std::int32_t direction = kNone;
    if (readAheadAllowed_ && capBytes > 0 && lockFlag == 0 && handle_ &&
        key == handle_->position.pos.keyNumber) {
        if (address == handle_->position.next)
            direction = kForward;
        else if (address == handle_->position.previous)
            direction = kBackward;
    }
    Step(direction);
}

orv::Status Cihandlec::GetRecord(std::uint16_t key, std::uint32_t address, std::uint16_t bufferSize,
                                 std::uint16_t* length, int lockFlag, std::uint32_t capBytes) {
    SetupByAddress(key, address, lockFlag, capBytes);
    Hold(bufferSize);
    const orv::Status s =
        handle_->ReadByAddress(key, address, Data(), bufferSize, length, lockFlag);
    // The first continuing read has count 1 and returns plainly; the second reaches 2 and opens a
    // batch with the record just read.
    if (s == orv::status::Ok && batchCount_ >= 2) {
        sentInBatch_ = 1;
        return orv::status::MoreData;
    }
    return s;
}

} // namespace orvs
