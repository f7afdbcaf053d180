// Cfhandlefactory: makes the handles of one user of record files (a server
// session, an SQL database).
#pragma once

#include "orv/handle/fhandle.h"

#include <memory>

namespace orv {

class Cfhandlefactory {
public:
    Cfhandlefactory() = default;
    virtual ~Cfhandlefactory() = default;
    Cfhandlefactory(const Cfhandlefactory&) = delete;
    Cfhandlefactory& operator=(const Cfhandlefactory&) = delete;

    // A new handle: not attached, no key, no addresses, open mode 3. Null
    // only when memory runs out.
    virtual std::unique_ptr<Cfhandle> CreateHandle();
};

} // namespace orv
