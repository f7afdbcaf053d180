#include "support/smtp_test_server.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sstream>

namespace fs = std::filesystem;

SmtpTestServer::SmtpTestServer(const SmtpTestServerOptions& options) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     std::string(MEROVANE_SOURCE_DIR) +
                                         "/Apps/Dorvex/tests/support/smtp_server.py",
                                     records_.path()};
    if (!options.cert.empty())
        argv.insert(argv.end(), {"--tls", options.cert, options.key});
    if (options.starttls)
        argv.push_back("--starttls");
    if (options.smtps)
        argv.push_back("--smtps");
    if (!options.login.empty())
        argv.insert(argv.end(), {"--auth", options.login});
    if (!process_.Start(argv) || !process_.WaitForOutput("\n", 10000)) {
        ADD_FAILURE() << "the SMTP server did not start: " << process_.output();
        return;
    }
    const std::string& out = process_.output();
    const std::size_t at = out.find("PORT ");
    if (at == std::string::npos) {
        ADD_FAILURE() << "the SMTP server said: " << out;
        return;
    }
    port_ = static_cast<std::uint16_t>(std::stoi(out.substr(at + 5)));
}

std::string SmtpTestServer::Url(const std::string& scheme) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> SmtpTestServer::Records(const std::string& prefix) const {
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(records_.path())) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0 && entry.path().extension() != ".tmp")
            files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::size_t SmtpTestServer::Count(const std::string& prefix) const {
    return Records(prefix).size();
}

std::vector<ReceivedMail> SmtpTestServer::Mails() const {
    std::vector<ReceivedMail> mails;
    for (const std::string& file : Records("msg-")) {
        std::ifstream in(file, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        const std::size_t head_end = text.find("\n\n");
        ReceivedMail mail;
        mail.message = head_end == std::string::npos ? "" : text.substr(head_end + 2);
        std::istringstream head(text.substr(0, head_end));
        for (std::string line; std::getline(head, line);) {
            if (line.rfind("FROM ", 0) == 0)
                mail.from = line.substr(5);
            else if (line.rfind("RCPT ", 0) == 0)
                mail.recipients.push_back(line.substr(5));
        }
        mails.push_back(std::move(mail));
    }
    return mails;
}

std::vector<ReceivedMail> SmtpTestServer::WaitForMails(std::size_t count) const {
    std::vector<ReceivedMail> mails;
    WaitUntil([&] { return (mails = Mails()).size() >= count; }, 10000);
    return mails;
}
