/*
 * Folds operating-system error classes into library statuses; two classes share BadData, so the
 * class can't be recovered from the result.
 */
#include "orv/os/osclass.h"

namespace orv {

Status OsClassToOrvError(OsClass c) {
    switch (c) {
    case osclass::None: return status::Ok;
    case osclass::NotFound: return status::FileNotFound;
    case osclass::AccessDenied: return status::AccessDenied;
    case osclass::InUse: return status::FileInUse;
    case osclass::ShortTransfer: return status::BadData;
    case osclass::OutOfMemory: return status::OutOfMemory;
    case osclass::Unused: return status::BadData;
    case osclass::NotOpen: return status::NotOpen;
    case osclass::OutsideRoot: return status::BadFileName;
    // Class 8 has no case of its own and lands here with any unlisted value, giving 79.
    default: return status::OsError;
    }
}

} // namespace orv
