// Record operations of the local record file. Keys and record storage are not
// in the library yet: every operation answers "not supported" (1).
#include "orv/file/xfile.h"

namespace orv {

Status Cxfile::ReadByAddress(Cfilehandle*, std::uint16_t*, std::uint8_t*, std::uint16_t,
                             std::uint32_t, int) {
    return status::NotSupported;
}

Status Cxfile::ReadByKey(Cfilehandle*, std::uint16_t, std::uint8_t*, std::uint16_t,
                         std::uint16_t*, bool, int, int) {
    return status::NotSupported;
}

Status Cxfile::FindKey(Cfilehandle*, std::uint16_t, const std::uint8_t*, bool, int) {
    return status::NotSupported;
}

Status Cxfile::Delete(Cfilehandle*, std::uint32_t, bool) { return status::NotSupported; }

Status Cxfile::Insert(Cfilehandle*, const std::uint8_t*, std::uint16_t, std::uint16_t, bool) {
    return status::NotSupported;
}

Status Cxfile::Update(Cfilehandle*, const std::uint8_t*, std::uint16_t, std::uint16_t, bool) {
    return status::NotSupported;
}

} // namespace orv
