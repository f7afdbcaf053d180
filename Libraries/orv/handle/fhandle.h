// Cfhandle: one user's view of a record file, the only way programs reach
// record files. A handle is opened on a file (or creates one), keeps a
// position in one of its keys, reads on from there, and holds at most one
// record lock. Statuses as in orv/os/status.h; nothing throws.
#pragma once

#include "orv/file/key_table.h"
#include "orv/os/status.h"

#include <cstdint>
#include <string>
#include <vector>

namespace orv {

struct FileDefinition;

// FileStat is always given a buffer of this size: 16 bytes and 24 segment entries.
inline constexpr std::uint16_t kHandleFileStatSize = 400;

class Cfhandle {
public:
    Cfhandle() = default;
    virtual ~Cfhandle() = default;
    Cfhandle(const Cfhandle&) = delete;
    Cfhandle& operator=(const Cfhandle&) = delete;

    // Creates the file and closes it again.
    virtual Status Create(const std::string& name, const FileDefinition& definition) = 0;
    // Opens the file (with a definition: creates and opens it) and attaches
    // the handle. Outputs: the file's flags, record length, key count and key
    // table (valid while the handle stays attached); any may be null.
    virtual Status OpenOrCreate(const std::string& name, std::uint8_t openMode,
                                const FileDefinition* definition, std::uint16_t* flags,
                                std::uint16_t* recordLength, std::uint16_t* keyCount,
                                const std::vector<CKeyAdmin>** keys) = 0;
    virtual Status Open(const std::string& name, std::uint8_t openMode, std::uint16_t* flags,
                        std::uint16_t* recordLength, std::uint16_t* keyCount,
                        const std::vector<CKeyAdmin>** keys) = 0;
    virtual Status Close() = 0;
    // `buffer` holds kHandleFileStatSize bytes.
    virtual Status FileStat(std::uint8_t* buffer) = 0;
    virtual Status RecordCount(std::uint32_t* count) = 0;
    virtual Status FindKey(std::uint16_t key, const std::uint8_t* keyBytes, std::uint16_t keyLength,
                           int readMode) = 0;
    virtual Status ReadByKey(std::uint16_t key, const std::uint8_t* keyBytes,
                             std::uint16_t keyLength, std::uint8_t* buffer, std::uint16_t size,
                             std::uint16_t* length, int lockFlag, int readMode) = 0;
    virtual Status ReadByAddress(std::uint16_t key, std::uint32_t address, std::uint8_t* buffer,
                                 std::uint16_t size, std::uint16_t* length, int lockFlag) = 0;
    virtual Status ReadFirst(std::uint16_t key, std::uint8_t* buffer, std::uint16_t size,
                             std::uint16_t* length, int lockFlag) = 0;
    virtual Status ReadLast(std::uint16_t key, std::uint8_t* buffer, std::uint16_t size,
                            std::uint16_t* length, int lockFlag) = 0;
    virtual Status ReadNext(std::uint8_t* buffer, std::uint16_t size, std::uint16_t* length,
                            int lockFlag) = 0;
    virtual Status ReadPrevious(std::uint8_t* buffer, std::uint16_t size, std::uint16_t* length,
                                int lockFlag) = 0;
    virtual Status Insert(const std::uint8_t* record, std::uint16_t length, std::uint16_t key) = 0;
    virtual Status Update(const std::uint8_t* record, std::uint16_t length, std::uint16_t key) = 0;
    virtual Status Delete() = 0;
    virtual Status Unlock() = 0;
    // A slot kept for operations the handle does not offer: always 1.
    virtual Status NotSupported(std::uint32_t a, const void* b, std::uint32_t c) = 0;
    virtual bool IsOpen() const = 0;
    virtual std::uint16_t GetFileFlags() const = 0;
    // A copy of the last error text: the attached file's, else the handle's own.
    virtual std::string GetErrorText() = 0;
};

} // namespace orv
