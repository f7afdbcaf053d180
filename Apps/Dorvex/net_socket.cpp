#include "net_socket.h"

#include <cerrno>
#include <fcntl.h>

bool OutOfResources(const boost::system::error_code& error) {
    namespace errc = boost::system::errc;
    return error == errc::too_many_files_open || error == errc::too_many_files_open_in_system ||
           error == errc::no_buffer_space || error == errc::not_enough_memory;
}

void SetCloseOnExec(int fd, boost::system::error_code& error) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0)
        error.assign(errno, boost::system::system_category());
}
