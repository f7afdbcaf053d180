// Mails sent per second by the mail sender (the mail file parsed, the message
// composed, submitted over SMTP with libcurl on a new connection, and the
// file moved to Sent) to an aiosmtpd server on 127.0.0.1, for a 1 KB text
// mail and for a mail with a 1 MiB attachment, each against Python's smtplib
// sending the same composed message to the same server on a new connection
// per mail (mail_submit_bench.py), in one run. Python leaves out the parsing
// and composing, so it is the floor of the submission alone; its figures are
// measured inside one interpreter run of many mails, without its start.
#include "event_log.h"
#include "mail_bench_env.h"
#include "mail_compose.h"
#include "mail_file.h"
#include "mail_sender.h"
#include "mail_settings.h"
#include "mail_stylesheet.h"
#include "mail_submit.h"
#include "platform/timing.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kAttachmentSize = 1u << 20;
constexpr char kFrom[] = "jo@x.example";
const std::vector<std::string> kRecipients = {"a@b.example", "c@d.example"};

// The SMTP server of the daemon's tests, recording into a folder of its own.
class Server {
public:
    explicit Server(const std::string& records) {
        int output = -1;
        pid_ = SpawnReading(
            {"/usr/bin/python3",
             std::string(MEROVANE_SOURCE_DIR) + "/Apps/Dorvex/tests/support/smtp_server.py",
             records},
            output);
        std::string line;
        char c = 0;
        while (line.find('\n') == std::string::npos && ::read(output, &c, 1) == 1)
            line += c;
        ::close(output);
        if (pid_ > 0 && line.rfind("PORT ", 0) == 0)
            port_ = std::atoi(line.c_str() + 5);
    }
    ~Server() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

struct Setup {
    std::string folder;
    std::unique_ptr<Server> server;
    std::string text_mail_text;
    std::string attachment_mail_text;
    std::string text_message; // the composed messages, in files for Python
    std::string attachment_message;
};

std::string Header(const std::string& extra) {
    return "@@EMAIL@@\r\n@@FROM Jo Doe <jo@x.example>@@\r\n@@TO a@b.example, "
           "c@d.example@@\r\n@@SUBJECT Invoice 12@@\r\n" +
           extra;
}

// Composes a mail file's message as the sender does, into a file.
std::string ComposeToFile(const std::string& folder, const std::string& name,
                          const std::string& text) {
    MailParts parts;
    std::string html;
    std::string plain;
    std::string message;
    const std::string path = g_mail_outbox + name;
    if (!parse_mail_file(path, text.c_str(), parts))
        std::abort();
    html_body_to_text(path, parts.body, html, plain);
    if (compose_mail(message, path, platform::system_time_as_file_time(), text.c_str(), parts, html,
                     plain) != kMailComposed)
        std::abort();
    const std::string file = folder + "/" + name + ".message";
    std::ofstream(file, std::ios::binary) << message;
    return file;
}

const Setup& TheSetup() {
    static const Setup setup = [] {
        Setup s;
        char folder[] = "/tmp/mail_submit_bench.XXXXXX";
        if (::mkdtemp(folder) == nullptr)
            std::abort();
        s.folder = folder;
        for (const char* sub : {"Outbox", "Sent", "Unsent", "records"})
            fs::create_directory(s.folder + "/" + sub);
        s.server = std::make_unique<Server>(s.folder + "/records");
        if (s.server->port() == 0)
            std::abort();

        curl_global_init(CURL_GLOBAL_DEFAULT);
        set_event_log_sink([](const char*, std::uint16_t, std::uint32_t) {});
        load_mail_stylesheet();
        g_mail_settings.server_url = "smtp://127.0.0.1:" + std::to_string(s.server->port());
        g_mail_outbox = s.folder + "/Outbox/";
        g_mail_sent = s.folder + "/Sent/";
        g_mail_unsent = s.folder + "/Unsent/";
        g_mail_state = kMailSenderStarted;

        std::string body;
        while (body.size() < 1024)
            body += "Dear customer, your invoice of March is attached. Regards \xe9t\xe9.\r\n";
        // The attachment named by its path stays where it is.
        const std::string attachment = s.folder + "/data.bin";
        std::string data(kAttachmentSize, '\0');
        std::mt19937 random(1);
        for (char& c : data)
            c = static_cast<char>(random() & 0xFF);
        std::ofstream(attachment, std::ios::binary) << data;
        s.text_mail_text = Header("") + body;
        s.attachment_mail_text = Header("@@ATTACH " + attachment + "@@\r\n") + body;
        s.text_message = ComposeToFile(s.folder, "T.EML", s.text_mail_text);
        s.attachment_message = ComposeToFile(s.folder, "A.EML", s.attachment_mail_text);
        return s;
    }();
    return setup;
}

// The server's records of the mails received so far are dropped (untimed).
void DropRecords(const Setup& s) {
    for (const auto& entry : fs::directory_iterator(s.folder + "/records"))
        fs::remove(entry.path());
}

void Send(benchmark::State& state, const std::string& text) {
    const Setup& s = TheSetup();
    const std::string outbox_file = g_mail_outbox + "M.EML";
    const std::string sent_file = g_mail_sent + "M.EML";
    QuietOutput quiet;
    for (auto _ : state) {
        state.PauseTiming();
        std::ofstream(outbox_file, std::ios::binary) << text;
        state.ResumeTiming();
        send_mail_file("M.EML", platform::system_time_as_file_time(), text.c_str());
        state.PauseTiming();
        const bool sent = fs::remove(sent_file);
        DropRecords(s);
        state.ResumeTiming();
        if (!sent) {
            state.SkipWithError("mail not sent");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SendTextMail(benchmark::State& state) {
    Send(state, TheSetup().text_mail_text);
}

void BM_SendAttachmentMail(benchmark::State& state) {
    Send(state, TheSetup().attachment_mail_text);
}

// One iteration: the interpreter sends count mails; the time is what it
// measured itself.
void PythonSend(benchmark::State& state, int count, const std::string& message) {
    const Setup& s = TheSetup();
    for (auto _ : state) {
        std::vector<std::string> args = {std::to_string(s.server->port()), std::to_string(count),
                                         message, kFrom};
        args.insert(args.end(), kRecipients.begin(), kRecipients.end());
        const double seconds = RunPythonSeconds("/bench/mail_submit_bench.py", args);
        state.PauseTiming();
        DropRecords(s);
        state.ResumeTiming();
        if (seconds <= 0) {
            state.SkipWithError("python3 failed");
            break;
        }
        state.SetIterationTime(seconds / count);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_PythonSendTextMail(benchmark::State& state) {
    PythonSend(state, 300, TheSetup().text_message);
}

void BM_PythonSendAttachmentMail(benchmark::State& state) {
    PythonSend(state, 30, TheSetup().attachment_message);
}

BENCHMARK(BM_SendTextMail)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PythonSendTextMail)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_SendAttachmentMail)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PythonSendAttachmentMail)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!TheSetup().folder.empty())
        fs::remove_all(TheSetup().folder);
    return 0;
}
