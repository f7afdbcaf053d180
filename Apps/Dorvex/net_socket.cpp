#include "net_socket.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace {

// Errors whose number is an errno value. Categories compare without a
// virtual call.
bool NumberedByErrno(const boost::system::error_code& error) {
    return error.category() == boost::system::system_category() ||
           error.category() == boost::system::generic_category();
}

} // namespace

bool OutOfResources(const boost::system::error_code& error) {
    if (!NumberedByErrno(error))
        return false;
    switch (error.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return true;
    default:
        return false;
    }
}

std::string ErrorCategoryName(const boost::system::error_code& error) {
    if (error.category() == boost::system::system_category())
        return "system";
    if (error.category() == boost::system::generic_category())
        return "generic";
    return error.category().name();
}

std::string ErrorMessage(const boost::system::error_code& error) {
    if (!NumberedByErrno(error))
        return error.message();
    char buffer[256];
    // The GNU strerror_r, as the system category itself uses: it returns the
    // text, in buffer or in a static table.
    return ::strerror_r(error.value(), buffer, sizeof buffer);
}

void SetCloseOnExec(int fd, boost::system::error_code& error) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0)
        error.assign(errno, boost::system::system_category());
}
