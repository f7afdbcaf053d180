// Stand-in for a program that the update check downloads and launches: it
// appends one line to the file named by its own path (argv[0]) followed by
// ".launched": the SHA-1 of the file it runs from (/proc/self/exe, whatever
// became of its name meanwhile), then its arguments, each after one blank. The
// line goes out in one write, so lines of several runs never mix.
#include "sha1.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 1)
        return 2;
    CSha1 sha;
    if (!sha.HashFile("/proc/self/exe"))
        return 3;
    sha.Final();
    char hash[CSha1::kReportSize];
    sha.ReportHash(hash);
    std::string line = hash;
    for (int i = 1; i < argc; ++i)
        line += std::string(" ") + argv[i];
    line += '\n';
    const std::string record = std::string(argv[0]) + ".launched";
    const int fd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return 4;
    ssize_t n;
    do {
        n = ::write(fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    return n == static_cast<ssize_t>(line.size()) ? 0 : 5;
}
