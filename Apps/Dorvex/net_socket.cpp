/*
 * Describes Boost error codes for log lines, sorts out those caused by exhausted resources, and
 * sets the close-on-exec flag on descriptors.
 */
#include "net_socket.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include "platform/error_number.h"

bool OutOfResources(const boost::system::error_code& error) {
    return platform::out_of_resources(error);
}

std::string ErrorCategoryName(const boost::system::error_code& error) {
    const boost::system::error_category& category = error.category();
    // Comparing addresses needs no virtual call; only categories other than these two are asked
    // for their name.
    if (&category == &boost::system::system_category())
        return "system";
    if (&category == &boost::system::generic_category())
        return "generic";
    return category.name();
}

std::string ErrorMessage(const boost::system::error_code& error) {
    const int number = platform::errno_number(error);
    // A negative number sends the error to its own category for the text.
    if (number < 0)
        return error.message();
    char buffer[256];
    // The GNU strerror_r, as the system category itself uses: it returns the
    // text, in buffer or in a static table.
    return ::strerror_r(number, buffer, sizeof buffer);
}

void SetCloseOnExec(int fd, boost::system::error_code& error) {
    // The present flags are read first so that setting the new one keeps them. On success error is
    // left untouched, so the caller must pass it in cleared.
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0)
        error.assign(errno, boost::system::system_category());
}
