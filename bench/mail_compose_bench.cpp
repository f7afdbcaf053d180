// Messages composed per second by the mail sender (the mail file parsed, the
// body encoded, the message built and written out) for a 1 KB text mail and
// for a mail with a 1 MiB attachment, each against Python's standard email
// package composing the same message (mail_compose_bench.py), in one run.
// The Python figures are measured inside one interpreter run of many
// messages, so they leave out its start.
#include "event_log.h"
#include "mail_bench_env.h"
#include "mail_compose.h"
#include "mail_file.h"
#include "mail_sender.h"
#include "mail_stylesheet.h"
#include "platform/timing.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace {

constexpr std::uint64_t kFileTime = platform::file_time_from_unix(1709626150, 0);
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
    return RunPythonSeconds("/bench/mail_compose_bench.py",
                            {kind, std::to_string(count), mail, TheFiles().attachment});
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
