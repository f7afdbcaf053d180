// A temporary state folder for the service-manager, event-log and registry
// stand-ins, named through MEROVANE_SYSROOT while the object lives.
#pragma once

#include "support/temp_folder.h"

#include <cstdlib>

class TempSysroot : public TempFolder {
public:
    TempSysroot() { ::setenv("MEROVANE_SYSROOT", path().c_str(), 1); }
    ~TempSysroot() { ::unsetenv("MEROVANE_SYSROOT"); }
    TempSysroot(const TempSysroot&) = delete;
    TempSysroot& operator=(const TempSysroot&) = delete;
};
