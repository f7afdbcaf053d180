// A second process for the session tests: it opens a file the way a copying
// program does (read access, reading and writing shared) and prints the
// Windows error number of that open (0 when it succeeded).
//
//   share_probe open <path>   opens once, prints the number, ends
//   share_probe hold <path>   opens, prints the number, keeps the file open
//                             until it is killed
#include "platform/file.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    if (argc != 3 || (std::strcmp(argv[1], "open") != 0 && std::strcmp(argv[1], "hold") != 0)) {
        std::fprintf(stderr, "usage: share_probe open|hold <path>\n");
        return 2;
    }
    platform::File file;
    const auto error =
        file.Open(argv[2], platform::AccessRead, platform::ShareRead | platform::ShareWrite,
                  platform::Disposition::OpenExisting);
    std::printf("%u\n", static_cast<unsigned>(error));
    std::fflush(stdout);
    if (std::strcmp(argv[1], "hold") == 0)
        for (;;)
            pause();
    return 0;
}
