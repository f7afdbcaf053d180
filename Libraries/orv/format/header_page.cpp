/*
 * Tests whether a buffer can begin a record file, checking its size before any field is read.
 */
#include "orv/format/header_page.h"

namespace orv::format {

Status CheckHeaderStart(const std::uint8_t* bytes, std::size_t size) {
    if (size < header::kIdentifyingBytes || GetPageNumber(bytes) != 0 ||
        !IsValidPageSize(GetU16(bytes + header::kPageSize))) {
        return status::NotRecordFile;
    }
    return status::Ok;
}

} // namespace orv::format
