// Messages composed per second by the mail sender (the mail file parsed, the
// body encoded, the message built and written out) for a 1 KB text mail and
// for a mail with a 1 MiB attachment, each against Python's standard email
// package composing the same message (mail_compose_bench.py), in one run.
// The Python figures are measured inside one interpreter run of many
// messages, so they leave out its start.
#include "event_log.h"
#include "mail_compose.h"
#include "mail_file.h"
#include "mail_sender.h"
#include "mail_stylesheet.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr std::uint64_t kFileTime = (1709626150ull + 11644473600ull) * 10000000ull;
constexpr std::size_t kAttachmentSize = 1u << 20;

struct Files {
    std::string folder;
    std::string text_mail;       // path of the 1 KB text mail
    std::string attachment_mail; // path of the mail that attaches data.bin
    std::string attachment;      // path of data.bin (1 MiB)
    std::string text_mail_text;
    std::string attachment_mail_text;
};

std::string Header(const char* extra) {
    return std::string("@@EMAIL@@\r\n@@FROM Jo Doe <jo@x.example>@@\r\n@@TO a@b.example, "
                       "c@d.example@@\r\n@@SUBJECT Invoice 12@@\r\n") +
           extra;
}

const Files& TheFiles() {
    static const Files files = [] {
        Files f;
        char folder[] = "/tmp/mail_bench.XXXXXX";
        if (::mkdtemp(folder) == nullptr)
            std::abort();
        f.folder = folder;
        g_mail_outbox = f.folder + "/";
        std::string body;
        while (body.size() < 1024)
            body += "Dear customer, your invoice of March is attached. Regards \xe9t\xe9.\r\n";
        f.text_mail_text = Header("") + body;
        f.attachment_mail_text = Header("@@ATTACH data.bin@@\r\n") + body;
        f.text_mail = g_mail_outbox + "T.EML";
        f.attachment_mail = g_mail_outbox + "A.EML";
        f.attachment = g_mail_outbox + "data.bin";
        std::ofstream(f.text_mail, std::ios::binary) << f.text_mail_text;
        std::ofstream(f.attachment_mail, std::ios::binary) << f.attachment_mail_text;
        std::string data(kAttachmentSize, '\0');
        std::mt19937 random(1);
        for (char& c : data)
            c = static_cast<char>(random() & 0xFF);
        std::ofstream(f.attachment, std::ios::binary) << data;
        set_event_log_sink([](const char*, std::uint16_t, std::uint32_t) {});
        load_mail_stylesheet();
        return f;
    }();
    return files;
}

// Standard output goes to /dev/null while it lives: the daemon's log lines
// ("QZMail: Attaching ...") are not part of the measure.
class QuietOutput {
public:
    QuietOutput() {
        std::fflush(stdout);
        saved_ = ::dup(1);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, 1);
        ::close(null);
    }
    ~QuietOutput() {
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
    }

private:
    int saved_ = -1;
};

void Compose(benchmark::State& state, const std::string& path, const std::string& text) {
    QuietOutput quiet;
    for (auto _ : state) {
        MailParts parts;
        if (!parse_mail_file(path, text.c_str(), parts)) {
            state.SkipWithError("mail file not valid");
            break;
        }
        std::string html;
        std::string plain;
        html_body_to_text(path, parts.body, html, plain);
        std::string message;
        if (compose_mail(message, path, kFileTime, text.c_str(), parts, html, plain) !=
            kMailComposed) {
            state.SkipWithError("not composed");
            break;
        }
        benchmark::DoNotOptimize(message.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ComposeTextMail(benchmark::State& state) {
    Compose(state, TheFiles().text_mail, TheFiles().text_mail_text);
}

void BM_ComposeAttachmentMail(benchmark::State& state) {
    Compose(state, TheFiles().attachment_mail, TheFiles().attachment_mail_text);
}

// Runs the Python script for count messages; the seconds it reports, or -1.
double RunPython(const char* kind, int count, const std::string& mail) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    const std::string script = std::string(MEROVANE_SOURCE_DIR) + "/bench/mail_compose_bench.py";
    const std::string count_text = std::to_string(count);
    std::vector<std::string> args = {"/usr/bin/python3", script, kind,
                                     count_text,         mail,   TheFiles().attachment};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    std::string output;
    char buffer[256];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        output.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || status != 0 || output.empty())
        return -1;
    return std::strtod(output.c_str(), nullptr);
}

// One iteration: the interpreter composes count messages; the time is what it
// measured itself.
void PythonCompose(benchmark::State& state, const char* kind, int count, const std::string& mail) {
    for (auto _ : state) {
        const double seconds = RunPython(kind, count, mail);
        if (seconds <= 0) {
            state.SkipWithError("python3 failed");
            break;
        }
        state.SetIterationTime(seconds / count);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_PythonComposeTextMail(benchmark::State& state) {
    PythonCompose(state, "text", 2000, TheFiles().text_mail);
}

void BM_PythonComposeAttachmentMail(benchmark::State& state) {
    PythonCompose(state, "attachment", 50, TheFiles().attachment_mail);
}

BENCHMARK(BM_ComposeTextMail)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PythonComposeTextMail)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_ComposeAttachmentMail)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PythonComposeAttachmentMail)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

} // namespace

BENCHMARK_MAIN();
