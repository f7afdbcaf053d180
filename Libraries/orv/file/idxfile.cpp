/*
 * Implements the storage-order run as a single ReadByKey call, with the byte buffer sized before
 * the read and trimmed to the record's length after it.
 */
#include "orv/file/idxfile.h"

#include <new>

namespace orv {

Status Cidxfile::ReadStorageRun(Cfilehandle* handle, int readMode, std::uint16_t size,
                                StorageRun* run) {
    run->Clear();
    try {
        run->bytes.resize(size);
        // Reserved now so that push_back cannot throw after the handle has moved.
        run->rows.reserve(1);
    } catch (const std::bad_alloc&) {
        return status::OutOfMemory;
    }
    std::uint16_t length = 0;
    const Status s =
        ReadByKey(handle, kStorageOrder, run->bytes.data(), size, &length, false, 0, readMode);
    if (s != status::Ok) {
        run->bytes.clear();
        return s;
    }
    run->bytes.resize(length);
    run->rows.push_back({handle->position.current, 0, length});
    return s;
}

} // namespace orv
