// Stand-in for a program started by shell execution: appends one record of
// how it was started (process id, whether it leads its own session, working
// folder and every argument, argv[0] included) to the file named by
// MEROVANE_RECORD_FILE, in one write, and ends.
//
// Record: "pid N\n" "session 0|1\n" "cwd LEN:TEXT\n" then "arg LEN:TEXT\n" per
// argument and "end\n".
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

void field(std::string& out, const char* name, const std::string& text) {
    out += name;
    out += ' ';
    out += std::to_string(text.size());
    out += ':';
    out += text;
    out += '\n';
}

} // namespace

int main(int argc, char** argv) {
    const char* file = std::getenv("MEROVANE_RECORD_FILE");
    if (file == nullptr)
        return 2;
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr)
        cwd[0] = '\0';
    std::string out = "pid " + std::to_string(::getpid()) + "\n";
    out += std::string("session ") + (::getsid(0) == ::getpid() ? "1" : "0") + "\n";
    field(out, "cwd", cwd);
    for (int i = 0; i < argc; ++i)
        field(out, "arg", argv[i]);
    out += "end\n";
    const int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return 3;
    ssize_t n;
    do {
        n = ::write(fd, out.data(), out.size());
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    return n == static_cast<ssize_t>(out.size()) ? 0 : 4;
}
