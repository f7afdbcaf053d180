/*
 * Makes a Cihandle carrying the factory's root and wait cancel as they stand, turning a failed
 * allocation into null.
 */
#include "orv/handle/fhandlefactory.h"

#include "orv/handle/ihandle.h"

#include <new>

namespace orv {

std::unique_ptr<Cfhandle> Cfhandlefactory::CreateHandle() {
    try {
        auto handle = std::make_unique<Cihandle>();
        handle->root = root_;
        handle->waitCancel = waitCancel_;
        return handle;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

} // namespace orv
