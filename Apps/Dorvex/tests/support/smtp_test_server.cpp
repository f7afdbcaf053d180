/*
 * Runs the Python SMTP server as a child process and learns what it did from the files it leaves
 * in a temporary folder. The constructor turns the options into arguments and takes the port;
 * after that, counts and mails are read afresh from the folder on each call, with the kind of
 * record told by the file name's prefix.
 */
#include "support/smtp_test_server.h"

#include "support/python_peer.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sstream>

namespace fs = std::filesystem;

SmtpTestServer::SmtpTestServer(const SmtpTestServerOptions& options) {
    // The records folder is declared before the process, so it exists when the server starts and
    // is removed after the process object is gone.
    std::vector<std::string> args = {records_.path()};
    if (!options.cert.empty())
        args.insert(args.end(), {"--tls", options.cert, options.key});
    if (options.starttls)
        args.push_back("--starttls");
    if (options.smtps)
        args.push_back("--smtps");
    if (!options.login.empty())
        args.insert(args.end(), {"--auth", options.login});
    port_ = StartPythonPeer(process_, "smtp_server.py", args, "SMTP server");
}

std::string SmtpTestServer::Url(const std::string& scheme) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> SmtpTestServer::Records(const std::string& prefix) const {
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(records_.path())) {
        const std::string name = entry.path().filename().string();
        // A file still named .tmp is left out, so it does not count until it has its final name.
        if (name.rfind(prefix, 0) == 0 && entry.path().extension() != ".tmp")
            files.push_back(entry.path().string());
    }
    // Paths are sorted as text, which also sets the order of the mails.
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
        // The first blank line ends the envelope; later ones belong to the message. "FROM a\nRCPT
        // b\n\nHi" gives sender "a", recipient "b" and message "Hi". Without a blank line the
        // whole text is envelope and the message stays empty.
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
    // Each try reads the folder again. After 10 seconds the last list is returned even if it is
    // too short, so the caller must check its size.
    WaitUntil([&] { return (mails = Mails()).size() >= count; }, 10000);
    return mails;
}
