// One fuzz input through the mail file parser and the message composer. Shared
// by the libFuzzer target and by the test that replays the seed corpus in every
// build.
//
// Input: a mail file's text (it ends at its first zero byte, as the request
// folder hands it over). Attachments named with a folder are dropped, so that
// the fuzzer never reads files of the machine; bare names are looked up in the
// Outbox (g_mail_outbox), which the caller keeps empty, with the style sheet
// loaded: PrepareMailFuzzing for the fuzzer, the test's fixture for the replay.
#pragma once

#include "daemon_text.h"
#include "event_log.h"
#include "mail_compose.h"
#include "mail_file.h"
#include "mail_sender.h"
#include "mail_stylesheet.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace merovane_fuzz {

// Every CR is followed by LF and every LF follows a CR.
inline bool OnlyCrLf(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))
            return false;
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            return false;
    }
    return true;
}

// The top header holds the fields the composer writes and no others: a value
// never starts a line of its own.
inline bool OnlyComposedFields(std::string_view message) {
    static constexpr std::string_view kFields[] = {
        "Content-Type:", "Date:",     "From:",       "To:",           "CC:",
        "Subject:",      "X-Mailer:", "Message-ID:", "Mime-Version:", "Content-Transfer-Encoding:"};
    const std::string_view header = message.substr(0, message.find("\r\n\r\n"));
    for (std::size_t at = 0; at < header.size();) {
        std::size_t end = header.find("\r\n", at);
        if (end == std::string_view::npos)
            end = header.size();
        const std::string_view line = header.substr(at, end - at);
        at = end + 2;
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t'))
            continue; // a folded parameter
        if (std::none_of(std::begin(kFields), std::end(kFields),
                         [&](std::string_view f) { return line.substr(0, f.size()) == f; }))
            return false;
    }
    return true;
}

// The fuzzer's set-up: an empty Outbox of its own, the style sheet, and no
// event log.
inline void PrepareMailFuzzing() {
    char folder[] = "/tmp/mail_fuzz.XXXXXX";
    if (::mkdtemp(folder) == nullptr)
        __builtin_trap();
    g_mail_outbox = std::string(folder) + "/";
    set_event_log_sink([](const char*, std::uint16_t, std::uint32_t) {});
    load_mail_stylesheet();
}

// A valid mail file never carries an address that is unsafe to send.
inline void CheckAddresses(const MailParts& parts) {
    for (const mimetic::Mailbox& m : parts.from)
        if (!mailbox_address_is_valid(m))
            __builtin_trap();
    for (const mimetic::AddressList* list : {&parts.to, &parts.cc})
        for (const mimetic::Address& a : *list) {
            if (!a.isGroup() && !mailbox_address_is_valid(a.mailbox()))
                __builtin_trap();
            if (a.isGroup())
                for (const mimetic::Mailbox& m : a.group())
                    if (!mailbox_address_is_valid(m))
                        __builtin_trap();
        }
}

inline int RunMailInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    MailParts parts;
    const bool valid = parse_mail_file(g_mail_outbox + "M.EML", text.c_str(), parts);
    if (!OnlyCrLf(parts.body))
        __builtin_trap();
    if (valid)
        CheckAddresses(parts);

    std::erase_if(parts.attachments, [](const std::string& a) { return split_path(a) != 0; });
    std::string html;
    std::string plain;
    html_body_to_text(g_mail_outbox + "M.EML", parts.body, html, plain);
    std::string message;
    const int status = compose_mail(message, g_mail_outbox + "M.EML", 0x01DA6ED2F4E5B380ull,
                                    text.c_str(), parts, html, plain);
    if (status != kMailComposed && status != kMailRefused && status != kMailFailedForNow)
        __builtin_trap();
    if (!OnlyCrLf(message) || !OnlyComposedFields(message))
        __builtin_trap();
    return 0;
}

} // namespace merovane_fuzz
