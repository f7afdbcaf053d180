// Another program writing a request file, the way programs that know nothing
// of the share modes write: it creates the file with a plain open, writes the
// text, prints "open" and keeps the file open until it is killed.
//
//   request_writer <path> <text>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: request_writer <path> <text>\n");
        return 2;
    }
    const int fd = ::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return 1;
    const std::size_t size = std::strlen(argv[2]);
    if (::write(fd, argv[2], size) != static_cast<ssize_t>(size))
        return 1;
    std::printf("open\n");
    std::fflush(stdout);
    for (;;)
        ::pause();
}
