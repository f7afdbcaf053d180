// An in-memory record file for tests and benchmarks of the handle layer. It
// keeps fixed-length records, keys with or without duplicates (each key value
// lists its records in insertion order, the duplicate chain), a record-lock
// table and a forced-flush counter, and moves a handle's position the way a
// record file does: a read by key answers the first record of a duplicate
// chain with its next link (the last with its previous link when reading
// backward); a read by address in a key answers the record's duplicate links.
#pragma once

#include "orv/file/idxfile.h"
#include "orv/handle/ihandle.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

namespace orvtest {

// The inherited lock_ guards the maps, the handle list and the counters: public methods that touch
// them take it, and the private helpers expect it to be held already. A read by key searches,
// locks if asked, moves the handle's position and copies the record, in that order. A change
// checks first, then alters records_ and index_ together, and reports to Changed last.
class FakeIdxfile : public orv::Cidxfile {
public:
    // position counts from 0, as KeyOf uses it directly as an offset into the record.
    struct KeySpec {
        std::uint16_t position, length;
        bool duplicates;
    };
    using Bytes = std::vector<std::uint8_t>;
    // Byte order of keys, shorter first on a tie (what std::less does; spelt
    // out because GCC 12's optimiser warns about its memcmp bound).
    struct BytesLess {
        bool operator()(const Bytes& a, const Bytes& b) const {
            const std::size_t n = std::min(a.size(), b.size());
            // An empty vector may have a null data pointer, which memcmp must not get even for a
            // count of 0.
            const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
            return c < 0 || (c == 0 && a.size() < b.size());
        }
    };
    using KeyMap = std::map<Bytes, std::vector<std::uint32_t>, BytesLess>;

    FakeIdxfile(std::uint16_t recordLength, std::vector<KeySpec> keys)
        : specs_(std::move(keys)), index_(specs_.size()) {
        // These inherited fields describe the file to the handle layer and must agree with specs_,
        // which the methods here work from.
        recordLength_ = recordLength;
        keyCount_ = static_cast<std::uint16_t>(specs_.size());
        for (std::size_t k = 0; k < specs_.size(); ++k) {
            orv::CKeyAdmin key;
            key.keyNumber = static_cast<std::uint16_t>(k);
            key.duplicates = specs_[k].duplicates ? 1 : 0;
            key.keyLength = specs_[k].length;
            // Each key is presented as a single segment covering its whole length.
            key.segmentCount = 1;
            key.segmentPosition[0] = specs_[k].position;
            key.segmentLength[0] = specs_[k].length;
            keys_.push_back(key);
        }
    }

    // What opening does for a handle: list it and point it at the file.
    void Attach(orv::Cihandle& handle) {
        std::lock_guard<orv::Crwlock> guard(lock_);
        // Newest first. The list holds a plain pointer, so the handle must be released before it
        // is destroyed.
        handles_.insert(handles_.begin(), &handle);
        handle.AttachTo(this);
        closed = false;
    }

    // Stores a record without touching any handle; answers its address.
    std::uint32_t Add(const Bytes& record) {
        std::lock_guard<orv::Crwlock> guard(lock_);
        // Addresses run 1030, 1050, 1070 and so on whatever the record length, and are not reused
        // after a deletion, so an old address can't come to name another record.
        const std::uint32_t address = nextAddress_;
        nextAddress_ += 20;
        // Unlike Insert this makes no duplicate check, so the caller must keep the values of
        // unique keys distinct.
        records_[address] = record;
        for (std::size_t k = 0; k < specs_.size(); ++k)
            index_[k][KeyOf(k, record)].push_back(address);
        return address;
    }
    const orv::Cfilehandle* LockHolder(std::uint32_t address) {
        std::lock_guard<orv::Crwlock> guard(lock_);
        const auto it = locks_.find(address);
        return it == locks_.end() ? nullptr : it->second;
    }
    std::size_t LockCount() {
        std::lock_guard<orv::Crwlock> guard(lock_);
        return locks_.size();
    }
    void SetErrorText(std::string text) {
        std::lock_guard<orv::Crwlock> guard(lock_);
        errorText_ = std::move(text);
    }

    // Observations.
    bool closed = false; // the last handle was released
    int flushMode = 1;   // 1: write-through changes are forced to disk
    std::uint64_t forcedFlushes = 0;
    std::vector<bool> writeThroughFlags; // of every change, in order

    orv::Status Release(orv::Cfilehandle* handle) override {
        std::lock_guard<orv::Crwlock> guard(lock_);
        handles_.erase(std::remove(handles_.begin(), handles_.end(), handle), handles_.end());
        // Locks held by the handle go with it, which lets other handles lock those records.
        std::erase_if(locks_, [&](const auto& e) { return e.second == handle; });
        closed = handles_.empty();
        return orv::status::Ok;
    }
    orv::Status FileStat(orv::Cfilehandle*, std::uint8_t* buffer, std::size_t size) override {
        std::memset(buffer, 0, size);
        return orv::status::Ok;
    }
    orv::Status RecordCount(orv::Cfilehandle*, std::uint32_t* count) override {
        std::lock_guard<orv::Crwlock> guard(lock_);
        *count = static_cast<std::uint32_t>(records_.size());
        return orv::status::Ok;
    }

    orv::Status ReadByAddress(orv::Cfilehandle* handle, std::uint16_t* length, std::uint8_t* buffer,
                              std::uint16_t size, std::uint32_t address, int lockFlag) override {
        std::lock_guard<orv::Crwlock> guard(lock_);
        const auto it = records_.find(address);
        if (it == records_.end())
            return orv::status::NoRecordAtAddress;
        // Locked before the position is touched, so a refusal leaves both the position and the
        // buffer as they were.
        if (lockFlag != 0)
            if (orv::Status s = Lock(handle, address); s != orv::status::Ok)
                return s;
        orv::PositionRecord& p = handle->position;
        // The handle's current key decides which chain the links come from. With a key number
        // outside the table both links stay empty and the stored key value is left alone.
        const std::uint16_t key = p.pos.keyNumber;
        p.current = address;
        p.previous = p.next = orv::kNoAddress;
        if (key < specs_.size()) {
            const Bytes value = KeyOf(key, it->second);
            p.pos.SetKey(value.data(), static_cast<std::uint16_t>(value.size()));
            if (specs_[key].duplicates) {
                const std::vector<std::uint32_t>& chain = index_[key][value];
                // The address is found here because each record is listed under its own value in
                // every key. In a chain 1030, 1050, 1070, address 1050 gets 1030 as previous and
                // 1070 as next.
                const auto at = std::find(chain.begin(), chain.end(), address) - chain.begin();
                if (at > 0)
                    p.previous = chain[at - 1];
                if (static_cast<std::size_t>(at) + 1 < chain.size())
                    p.next = chain[at + 1];
            }
        }
        // The copy comes last, so BufferTooSmall is answered with the position already moved and
        // any lock kept.
        return Copy(it->second, buffer, size, length);
    }

    orv::Status ReadByKey(orv::Cfilehandle* handle, std::uint16_t key, std::uint8_t* buffer,
                          std::uint16_t size, std::uint16_t* length, bool keyFromRecord,
                          int lockFlag, int readMode) override {
        std::lock_guard<orv::Crwlock> guard(lock_);
        std::uint32_t address = 0;
        // With keyFromRecord the buffer is input first and output later: the search must be done
        // with it before Copy overwrites it. Otherwise the key value stored in the handle's
        // position is searched for.
        if (orv::Status s =
                Search(handle, key, keyFromRecord ? buffer : nullptr, readMode, &address);
            s != orv::status::Ok)
            return s;
        if (lockFlag != 0)
            if (orv::Status s = Lock(handle, address); s != orv::status::Ok)
                return s;
        // Reached only with the lock granted, so a locked record does not move the handle.
        SetPosition(handle, key, address, readMode);
        return Copy(records_[address], buffer, size, length);
    }

    // Moves the position as ReadByKey does, but neither locks nor copies, so the source stays
    // unchanged.
    orv::Status FindKey(orv::Cfilehandle* handle, std::uint16_t key, const std::uint8_t* source,
                        bool keyFromRecord, int readMode) override {
        std::lock_guard<orv::Crwlock> guard(lock_);
        std::uint32_t address = 0;
        if (orv::Status s =
                Search(handle, key, keyFromRecord ? source : nullptr, readMode, &address);
            s != orv::status::Ok)
            return s;
        SetPosition(handle, key, address, readMode);
        return orv::status::Ok;
    }

    orv::Status Delete(orv::Cfilehandle* handle, std::uint32_t address,
                       bool writeThrough) override {
        std::lock_guard<orv::Crwlock> guard(lock_);
        const auto it = records_.find(address);
        if (it == records_.end())
            return orv::status::KeyNotFound;
        // The key values are worked out from the stored bytes, so this must come before the record
        // is erased.
        Unindex(address, it->second);
        records_.erase(it);
        // The handle's position is not changed: if it still names this address, a later Update
        // answers KeyNotFound.
        locks_.erase(address);
        Changed(writeThrough);
        return orv::status::Ok;
    }

    orv::Status Insert(orv::Cfilehandle* handle, const std::uint8_t* record, std::uint16_t length,
                       std::uint16_t key, bool writeThrough) override {
        std::lock_guard<orv::Crwlock> guard(lock_);
        const Bytes bytes(record, record + length);
        // All unique keys are checked before anything is stored, so a DuplicateKey leaves the file
        // unchanged.
        for (std::size_t k = 0; k < specs_.size(); ++k)
            if (!specs_[k].duplicates && index_[k].count(KeyOf(k, bytes)))
                return orv::status::DuplicateKey;
        const std::uint32_t address = nextAddress_;
        nextAddress_ += 20;
        records_[address] = bytes;
        for (std::size_t k = 0; k < specs_.size(); ++k)
            index_[k][KeyOf(k, bytes)].push_back(address);
        PositionAfterChange(handle, key, address, bytes);
        Changed(writeThrough);
        return orv::status::Ok;
    }

    orv::Status Update(orv::Cfilehandle* handle, const std::uint8_t* record, std::uint16_t length,
                       std::uint16_t key, bool writeThrough) override {
        std::lock_guard<orv::Crwlock> guard(lock_);
        // The record to change is the one the handle stands on; key only selects the position
        // afterwards.
        const std::uint32_t address = handle->position.current;
        const auto it = records_.find(address);
        if (address == orv::kNoAddress)
            return orv::status::NoCurrent;
        if (it == records_.end())
            return orv::status::KeyNotFound;
        const Bytes bytes(record, record + length);
        for (std::size_t k = 0; k < specs_.size(); ++k) {
            // An unchanged value is skipped, as the lookup below would find this very record and
            // take it for a duplicate.
            if (specs_[k].duplicates || KeyOf(k, bytes) == KeyOf(k, it->second))
                continue;
            if (index_[k].count(KeyOf(k, bytes)))
                return orv::status::DuplicateKey;
        }
        // A key whose value stays keeps the record's place in its chain.
        for (std::size_t k = 0; k < specs_.size(); ++k) {
            // Taken from the old bytes, which is why the stored record is replaced only after this
            // loop.
            const Bytes before = KeyOf(k, it->second);
            const Bytes after = KeyOf(k, bytes);
            if (before == after)
                continue;
            const auto entry = index_[k].find(before);
            std::erase(entry->second, address);
            // No empty chain may stay in the index, because Search takes the first or last element
            // of an entry without checking.
            if (entry->second.empty())
                index_[k].erase(entry);
            // A changed value puts the record at the end of its new chain. If 1030 leaves the
            // chain 1030, 1050 and later returns, the order becomes 1050, 1030.
            index_[k][after].push_back(address);
        }
        it->second = bytes;
        PositionAfterChange(handle, key, address, bytes);
        Changed(writeThrough);
        return orv::status::Ok;
    }

    orv::Status Unlock(const orv::Cfilehandle* handle, std::uint32_t address) override {
        std::lock_guard<orv::Crwlock> guard(lock_);
        // Only the holder can free a lock. Any other request changes nothing and is still answered
        // with Ok.
        const auto it = locks_.find(address);
        if (it != locks_.end() && it->second == handle)
            locks_.erase(it);
        return orv::status::Ok;
    }
    void SetFlushMode(int value) override {
        std::lock_guard<orv::Crwlock> guard(lock_);
        // The scale is reversed: 0 is stored as 2, 1 as 1 and 2 as 0, so only the value 1 makes
        // write-through changes count as forced. Other values are ignored.
        if (value >= 0 && value <= 2)
            flushMode = 2 - value;
    }
    std::string GetErrorText() override {
        std::lock_guard<orv::Crwlock> guard(lock_);
        return errorText_;
    }
    std::uint64_t GetFileTime() override { return 0; }

private:
    Bytes KeyOf(std::size_t k, const Bytes& record) const {
        const KeySpec& s = specs_[k];
        // Starts as zeros, so a record too short for the key gives a padded value: with position 4
        // and length 4, a record of 6 bytes fills two bytes and leaves two zeros.
        Bytes key(s.length, 0);
        for (std::size_t i = 0; i < s.length && s.position + i < record.size(); ++i)
            key[i] = record[s.position + i];
        return key;
    }
    orv::Status Lock(const orv::Cfilehandle* handle, std::uint32_t address) {
        // emplace inserts only when the address is free. Locking again by the same handle succeeds
        // but isn't counted, so one Unlock frees the record.
        const auto [it, made] = locks_.emplace(address, handle);
        return made || it->second == handle ? orv::status::Ok : orv::status::RecordLocked;
    }
    orv::Status Copy(const Bytes& record, std::uint8_t* buffer, std::uint16_t size,
                     std::uint16_t* length) {
        // A short buffer gets as much as fits, and the length answered is the number of bytes
        // copied, not the record's full length.
        const std::size_t n = std::min<std::size_t>(size, record.size());
        std::memcpy(buffer, record.data(), n);
        *length = static_cast<std::uint16_t>(n);
        return n < record.size() ? orv::status::BufferTooSmall : orv::status::Ok;
    }
    void Changed(bool writeThrough) {
        // Each successful change is noted, write-through or not; the callers return earlier when a
        // change fails.
        writeThroughFlags.push_back(writeThrough);
        if (writeThrough && flushMode == 1)
            ++forcedFlushes;
    }
    void Unindex(std::uint32_t address, const Bytes& record) {
        for (std::size_t k = 0; k < specs_.size(); ++k) {
            const auto entry = index_[k].find(KeyOf(k, record));
            std::erase(entry->second, address);
            if (entry->second.empty())
                index_[k].erase(entry);
        }
    }
    // The entry a read mode finds: 1 exact, 2 below, 4 above, 10 last, 12 first.
    orv::Status Search(orv::Cfilehandle* handle, std::uint16_t key, const std::uint8_t* record,
                       int mode, std::uint32_t* address) {
        if (key >= specs_.size())
            return orv::status::BadKeyNumber;
        const auto& index = index_[key];
        Bytes wanted;
        // Reads recordLength_ bytes from the caller's buffer, so it must hold a whole record even
        // though only the key part matters.
        if (record)
            wanted = KeyOf(key, Bytes(record, record + recordLength_));
        else
            wanted.assign(handle->position.pos.Key(),
                          handle->position.pos.Key() + handle->position.pos.KeyLength());
        // A stored key shorter or longer than this key is padded with zeros or cut, so that values
        // of equal length are compared.
        wanted.resize(specs_[key].length, 0);
        KeyMap::const_iterator it = index.end();
        if (mode == 12) {
            it = index.begin();
        } else if (mode == 10) {
            // Stepping back from the end of an empty map is undefined.
            if (!index.empty())
                it = std::prev(index.end());
        } else if (mode == 1) {
            it = index.find(wanted);
            if (it == index.end())
                return orv::status::KeyNotFound;
        } else if (mode == 4) {
            // The first value strictly above: with 10, 20 and 30 in the index and 20 wanted, this
            // finds 30.
            it = index.upper_bound(wanted);
        } else if (mode == 2) {
            // lower_bound gives the first value not below the wanted one, so the entry before it
            // is strictly below: 10 in the same example. If there is none, it stays at the end.
            const auto lower = index.lower_bound(wanted);
            if (lower != index.begin())
                it = std::prev(lower);
        } else {
            return orv::status::NotSupported;
        }
        // Covers an empty index as well as a search that ran past either end.
        if (it == index.end())
            return orv::status::EndOfFile;
        *address = (mode & 2) ? it->second.back() : it->second.front();
        return orv::status::Ok;
    }
    void SetPosition(orv::Cfilehandle* handle, std::uint16_t key, std::uint32_t address, int mode) {
        orv::PositionRecord& p = handle->position;
        const Bytes value = KeyOf(key, records_[address]);
        const std::vector<std::uint32_t>& chain = index_[key][value];
        p.pos.keyNumber = key;
        p.pos.SetKey(value.data(), static_cast<std::uint16_t>(value.size()));
        p.current = address;
        p.previous = p.next = orv::kNoAddress;
        // A record alone under its value keeps both links empty.
        if (chain.size() > 1) {
            // Modes 2 and 10 have this bit set and 1, 4 and 12 do not, matching the end of the
            // chain Search chose. For 1030, 1050, 1070 a backward read stands on 1070 with
            // previous 1050, a forward one on 1030 with next 1050.
            if (mode & 2)
                p.previous = chain[chain.size() - 2];
            else
                p.next = chain[1];
        }
    }
    void PositionAfterChange(orv::Cfilehandle* handle, std::uint16_t key, std::uint32_t address,
                             const Bytes& record) {
        orv::PositionRecord& p = handle->position;
        // After a change the links stay empty even when the record has duplicates, unlike after a
        // read.
        p.previous = p.next = orv::kNoAddress;
        // A key number outside the table means the change leaves the handle without a current
        // record or key.
        if (key >= specs_.size()) {
            p.pos.keyNumber = orv::kNoKey;
            p.current = orv::kNoAddress;
            return;
        }
        const Bytes value = KeyOf(key, record);
        p.pos.keyNumber = key;
        p.pos.SetKey(value.data(), static_cast<std::uint16_t>(value.size()));
        p.current = address;
    }

    // Must stay declared before index_, which the constructor sizes from it: members are
    // initialised in declaration order.
    std::vector<KeySpec> specs_;
    // Parallel to specs_, one map for each key, from key value to a chain that is never empty.
    std::vector<KeyMap> index_;
    std::map<std::uint32_t, Bytes> records_;
    // An address has at most one holder; an unlocked record has no entry.
    std::map<std::uint32_t, const orv::Cfilehandle*> locks_;
    std::uint32_t nextAddress_ = 1030;
    std::string errorText_;
};

} // namespace orvtest
