#include "orv/handle/fhandlefactory.h"

#include "orv/handle/ihandle.h"

#include <new>

namespace orv {

std::unique_ptr<Cfhandle> Cfhandlefactory::CreateHandle() {
    try {
        return std::make_unique<Cihandle>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

} // namespace orv
