// The errno number a Boost error code carries, read without calling its
// category, and the errors that mean the process is out of resources.
#pragma once

#include <boost/system/error_code.hpp>

#include <cerrno>

namespace platform {

// The code's errno number when it belongs to the system or generic category,
// else -1. Categories are told apart by address first (the instances are
// unique in a program linked like ours), so no virtual function or category
// member is reached on the usual path: listeners ask this exactly when the
// process is out of descriptors, and sanitizer builds check each first use of
// a polymorphic object through a pipe, which such a process cannot open (the
// check then reports a fault that isn't there).
inline int errno_number(const boost::system::error_code& error) noexcept {
    const boost::system::error_category& category = error.category();
    const boost::system::error_category& system = boost::system::system_category();
    const boost::system::error_category& generic = boost::system::generic_category();
    if (&category == &system || &category == &generic)
        return error.value();
    // Another copy of a category (a library linked apart) still compares equal
    // by its identifier.
    if (category == system || category == generic)
        return error.value();
    return -1;
}

// Errors that last until descriptors, buffers or memory are freed elsewhere
// (accepting should pause rather than spin).
inline bool out_of_resources(const boost::system::error_code& error) noexcept {
    switch (errno_number(error)) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return true;
    default:
        return false;
    }
}

} // namespace platform
