// A stand-in for the suite's runtime program that the daemon's tests start
// through the pool. It speaks the runtime pipe protocol on its standard input
// and output, owns a "WCTextFrame" window whose 'Q' abandons the request in
// hand, and ends at the end of its input.
//
// What it does with a request is chosen by the request text (the style
// sheet's output), through attributes anywhere in it:
//   mode="echo"     (default) <echo company=".." source=".." token=".." chunks="a,b,.."
//   bytes=".."/> mode="big"      a reply of size="N" bytes of text lines mode="split"    "split"
//   with the end marker in two pieces, then a whole one mode="slow"     the echo after delay="MS"
//   milliseconds mode="exit"     ends without a reply mode="hang"     never answers (until 'Q' or
//   the end of its input) mode="error"    a response document with an error child;
//   "error-grandchild"
//                   and "error-deep" put it one and two levels further down;
//                   "error-lines" gives an error text with a line feed and a tab
//   mode="nonxml"   a reply that is not XML
//   mode="mirror"   the request text itself
//   mode="gate"     the echo once the file named by gate=".." exists (or its
//                   input ends): logs "PID wait TOKEN", then "PID gate TOKEN"
// With FAKE_RUNTIME_LOG set, it appends lines to that file: "PID start ARG|ARG|..",
// "PID chunk LENGTH" for each chunk read, "PID quit" for an abandoned request,
// "PID exit" at its end; with FAKE_RUNTIME_LOG_TEXT=1 also "PID text TEXT" for
// each complete request, its line ends left out.
#include "platform/process_window.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr char kEnd[] = "<!--EOF-->\r\n";
constexpr std::size_t kEndLength = 12;
constexpr char kSource[] = "<!--SOURCE=";

std::atomic<bool> g_quit{false};
std::string g_company = "?";

void Log(const std::string& line) {
    const char* path = std::getenv("FAKE_RUNTIME_LOG");
    if (!path || !*path)
        return;
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const std::string text = std::to_string(::getpid()) + " " + line + "\n";
    [[maybe_unused]] ssize_t n = ::write(fd, text.data(), text.size());
    ::close(fd);
}

void WriteAll(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(1, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            std::_Exit(3);
        done += static_cast<std::size_t>(n);
    }
}

void Sleep(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string Attribute(const std::string& text, const std::string& name) {
    const std::string key = name + "=\"";
    const auto at = text.find(key);
    if (at == std::string::npos)
        return {};
    const auto start = at + key.size();
    const auto end = text.find('"', start);
    return end == std::string::npos ? std::string() : text.substr(start, end - start);
}

// Whether standard input has reached its end while we wait.
bool InputEnded() {
    pollfd p{0, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLHUP) != 0 && (p.revents & POLLIN) == 0;
}

// Serves one complete request; returns false when the program is to end.
bool Serve(const std::string& source, const std::string& text,
           const std::vector<std::size_t>& chunks) {
    const char* log_text = std::getenv("FAKE_RUNTIME_LOG_TEXT");
    if (log_text && log_text[0] == '1') {
        std::string line = text;
        std::erase_if(line, [](char c) { return c == '\r' || c == '\n'; });
        Log("text " + line);
    }
    const std::string mode = Attribute(text, "mode");
    std::string reply;
    if (mode == "exit") {
        return false;
    } else if (mode == "hang") {
        while (!g_quit && !InputEnded())
            Sleep(5);
        if (!g_quit)
            return false;
        Log("quit");
        g_quit = false;
        WriteAll("<aborted/>");
        WriteAll(kEnd);
        return true;
    } else if (mode == "big") {
        const std::size_t size = std::strtoul(Attribute(text, "size").c_str(), nullptr, 10);
        while (reply.size() < size) {
            reply += "line " + std::to_string(reply.size());
            reply += std::string(60, 'x') + "\n";
        }
        reply.resize(size);
    } else if (mode == "split") {
        WriteAll("split<!--EO");
        Sleep(50);
        WriteAll("F-->\r\n");
        Sleep(50);
        WriteAll(kEnd);
        return true;
    } else if (mode == "error") {
        reply = "<response xmlns=\"urn:skarvel\"><error>first</error><ok/>"
                "<error>second</error></response>";
    } else if (mode == "error-grandchild") {
        reply = "<r:response xmlns:r=\"urn:dorvex\"><r:part><error>nested</error></r:part>"
                "</r:response>";
    } else if (mode == "error-lines") {
        reply = "<response xmlns=\"urn:skarvel\"><error>two\nlines\tand a tab</error></response>";
    } else if (mode == "error-deep") {
        reply = "<response xmlns=\"urn:skarvel\"><a><b><error>deep</error></b></a></response>";
    } else if (mode == "mirror") {
        reply = text;
    } else if (mode == "nonxml") {
        reply = "this is <not xml";
    } else {
        if (mode == "gate") {
            const std::string gate = Attribute(text, "gate");
            Log("wait " + Attribute(text, "token"));
            while (::access(gate.c_str(), F_OK) != 0 && !InputEnded())
                Sleep(5);
            Log("gate " + Attribute(text, "token"));
        }
        if (mode == "slow")
            Sleep(std::atoi(Attribute(text, "delay").c_str()));
        std::string lengths;
        for (std::size_t c : chunks)
            lengths += (lengths.empty() ? "" : ",") + std::to_string(c);
        reply = "<echo company=\"" + g_company + "\" source=\"" + source + "\" token=\"" +
                Attribute(text, "token") + "\" chunks=\"" + lengths + "\" bytes=\"" +
                std::to_string(text.size()) + "\"/>";
    }
    WriteAll(reply);
    WriteAll(kEnd); // the marker alone, after the text
    return true;
}

} // namespace

int main(int argc, char** argv) {
    std::string args;
    for (int i = 0; i < argc; ++i) {
        if (i)
            args += '|';
        args += argv[i];
        if (std::strncmp(argv[i], "VOZE=", 5) == 0)
            g_company = argv[i] + 5;
    }
    Log("start " + args);

    platform::ProcessWindow window;
    std::thread loop;
    if (window.Create("WCTextFrame") == 0) {
        loop = std::thread([&] {
            window.RunMessageLoop([](std::uint32_t m, std::uint32_t w, std::uint32_t) {
                if (m == platform::WM_CHAR && w == 'Q')
                    g_quit = true;
            });
        });
    }

    std::string text;
    std::string source;
    std::vector<std::size_t> chunks;
    std::vector<char> buffer(65536);
    bool first = true;
    for (;;) {
        const ssize_t n = ::read(0, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // Each of the daemon's chunks is one write of at most 4096 bytes, and
        // the daemon waits for our answer before the next: one read, one chunk.
        std::string chunk(buffer.data(), static_cast<std::size_t>(n));
        // A 'Q' left from an earlier request is forgotten when a new one
        // begins, before the chunk is logged: a test that waits for that line
        // and then makes the daemon send 'Q' never has it dropped.
        if (first)
            g_quit = false;
        Log("chunk " + std::to_string(chunk.size()));
        chunks.push_back(chunk.size());
        if (first && chunk.rfind(kSource, 0) == 0) {
            const auto end = chunk.find("-->\r\n");
            if (end != std::string::npos) {
                source = chunk.substr(std::strlen(kSource), end - std::strlen(kSource));
                chunk.erase(0, end + 5);
            }
        }
        first = false;
        const bool last = chunk.size() >= kEndLength &&
                          chunk.compare(chunk.size() - kEndLength, kEndLength, kEnd) == 0;
        if (!last) {
            text += chunk;
            WriteAll(kEnd);
            continue;
        }
        text += chunk.substr(0, chunk.size() - kEndLength);
        const bool go_on = Serve(source, text, chunks);
        text.clear();
        source.clear();
        chunks.clear();
        first = true;
        if (!go_on)
            break;
    }
    Log("exit");
    window.Destroy();
    if (loop.joinable())
        loop.join();
    return 0;
}
