// A second process that holds a file open the way another program of the
// suite may: for reading and writing, sharing only writing with others, so
// that nobody else can open it for reading. Usage: share_holder PATH.
// Prints "held" once the file is open (or "error N" and ends with 1), then
// keeps it open until it is killed.
#include "platform/file.h"

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    platform::File file;
    const platform::WinError error =
        file.Open(argv[1], platform::AccessRead | platform::AccessWrite, platform::ShareWrite,
                  platform::Disposition::OpenExisting);
    if (error != 0) {
        std::printf("error %u\n", error);
        return 1;
    }
    std::printf("held\n");
    std::fflush(stdout);
    for (;;)
        ::pause();
}
