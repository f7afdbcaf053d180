#include "orv/client/clientmgr.h"

namespace orv {

void Cclientmgr::Clear() {}

Cclientmgr& ClientManager() {
    static Cclientmgr manager;
    return manager;
}

} // namespace orv
