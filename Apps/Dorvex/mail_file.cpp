/*
 * Turns the text of a mail file into its parts and decides whether they make a mail that may be
 * sent. A parser object makes one pass over the text, appending plain text to the body and handing
 * what stands between pairs of at signs to a command table that fills the parts. A second step
 * checks the collected parts and logs every failure it finds, so one run shows all of them. The
 * free functions work on the filled parts: they pick out recipients, rebuild header text and test
 * addresses, and the check itself uses two of them.
 */
#include "mail_file.h"

#include "event_log.h"
#include "mail_settings.h"
#include "orv/log/log_text.h"
#include "platform/text_case.h"

#include <cstring>
#include <string_view>

namespace {

bool IsFoldingSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The result is a view into the argument, so the string behind it must outlive the use of the
// result.
std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && IsFoldingSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsFoldingSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

// Expects a part that is already trimmed, so a blank found here lies inside it, as in "a b". A
// line end let through would break the header field or SMTP command that the address is written
// into.
bool IsSafeAddressPart(std::string_view part) {
    if (part.empty())
        return false;
    for (char c : part) {
        // Where char is signed, a byte such as 0xE4 would be negative and fall under the 0x20
        // test; as unsigned it passes.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == ' ' || c == '<' || c == '>')
            return false;
    }
    return true;
}

// A command's value, when its text is the name alone (given = false) or the
// name, one blank and the value (given = true).
struct CommandValue {
    bool matches = false;
    bool given = false;
    // Points into the mail file's text and is copied only when an action stores it.
    std::string_view value;
};

CommandValue Command(std::string_view text, std::string_view name) {
    CommandValue result;
    if (!platform::starts_with_ignoring_case(text, name))
        return result;
    if (text.size() == name.size()) {
        result.matches = true;
    } else if (text[name.size()] == ' ') {
        result.matches = result.given = true;
        result.value = text.substr(name.size() + 1);
    }
    return result;
}

class MailFileParser {
public:
    MailFileParser(const std::string& path, MailParts& parts)
        : path_(orv::EscapeLogText(path)), parts_(parts) {}

    void Run(const char* text) {
        const char* p = text;
        while (*p != '\0') {
            const std::size_t run = std::strcspn(p, "@\r\n");
            parts_.body.append(p, run);
            p += run;
            // Since CR is dropped and LF writes both characters, LF and CR LF in the file each
            // give exactly one CR LF in the body.
            if (*p == '\n') {
                parts_.body += "\r\n";
                ++p;
            } else if (*p == '\r') {
                ++p;
            } else if (*p == '@') {
                ++p;
                // A single at sign is ordinary text, so an address in the body stays as written.
                if (*p != '@') {
                    parts_.body += '@';
                    continue;
                }
                ++p;
                // The search is for two at signs in a row, so the single one in an address does
                // not end the command.
                const char* close = std::strstr(p, "@@");
                // Without a closing pair the opening one is body text, and reading goes on right
                // after it, so the rest of the file is kept.
                if (close == nullptr) {
                    parts_.body += "@@";
                    continue;
                }
                Handle(std::string_view(p, static_cast<std::size_t>(close - p)));
                p = close + 2;
                // A command standing at the start of a line takes its line end.
                if (parts_.body.empty() || parts_.body.back() == '\n') {
                    if (*p == '\r')
                        ++p;
                    if (*p == '\n')
                        ++p;
                }
            }
        }
    }

    // Runs after the whole text is read, since commands may stand in any order. No failure ends it
    // early.
    bool Check() {
        bool valid = true;
        const bool strict = g_mail_settings.strict >= 1;
        if (!email_) {
            log_error("QZMail: Missing command @@EMAIL@@ in %s", path_.c_str());
            valid = false;
        }
        if (parts_.from.empty() && strict) {
            log_error("QZMail: Missing command @@FROM ...@@ in %s", path_.c_str());
            valid = false;
        }
        if (parts_.to.empty()) {
            log_error("QZMail: Missing command @@TO ...@@ in %s", path_.c_str());
            valid = false;
        }
        if (parts_.subject.empty() && strict) {
            log_error("QZMail: Missing command @@SUBJECT ...@@ in %s", path_.c_str());
            valid = false;
        }
        if (parts_.body.empty() && strict) {
            log_error("QZMail: Empty message body in %s", path_.c_str());
            valid = false;
        }
        // Already logged when the list was read, so no second message is written here.
        if (unreadable_)
            valid = false;
        // Every address ends up in a header and in an SMTP command.
        for (const mimetic::Mailbox& mailbox : parts_.from)
            valid = CheckMailbox(mailbox) && valid;
        for (const mimetic::Mailbox* mailbox : mail_recipients(parts_))
            valid = CheckMailbox(*mailbox) && valid;
        return valid;
    }

private:
    void Handle(std::string_view text) {
        // Must match as a whole: "EMAIL x" is not the mark and ends as an unknown command.
        if (platform::equals_ignoring_case(text, "EMAIL")) {
            email_ = true;
            return;
        }
        // The name alone, without a value, does nothing.
        using Action = void (MailFileParser::*)(std::string_view value);
        // The order of the entries does not matter, because a name matches only when the text ends
        // after it or a blank follows.
        static constexpr std::pair<std::string_view, Action> kCommands[] = {
            {"FROM", &MailFileParser::AddFrom},
            {"TO", &MailFileParser::AddTo},
            {"CC", &MailFileParser::AddCc},
            {"SUBJECT", &MailFileParser::SetSubject},
            {"ATTACH", &MailFileParser::AddAttachment}};
        for (const auto& [name, action] : kCommands) {
            const CommandValue c = Command(text, name);
            if (!c.matches)
                continue;
            if (c.given)
                (this->*action)(c.value);
            // A known name without a value also returns here, so it is not reported as unknown.
            return;
        }
        log_message(kEventWarning, "QZMail: Unknown command @@%s@@ in %s ignored",
                    orv::EscapeLogText(text).c_str(), path_.c_str());
    }

    void AddFrom(std::string_view value) { Append<mimetic::MailboxList>(parts_.from, value); }
    void AddTo(std::string_view value) { Append<mimetic::AddressList>(parts_.to, value); }
    void AddCc(std::string_view value) { Append<mimetic::AddressList>(parts_.cc, value); }
    void AddAttachment(std::string_view value) { parts_.attachments.emplace_back(value); }

    // The first subject that is not empty counts.
    void SetSubject(std::string_view value) {
        if (parts_.subject.empty())
            parts_.subject = value;
        else
            log_message(kEventWarning, "QZMail: Multiple subjects in %s ignored", path_.c_str());
    }

    // Appends the addresses of a list. The library throws on some malformed
    // lists (a group without its closing ';', for one): such a list adds
    // nothing, and the file is not sent, rather than sent without them.
    template <typename List> void Append(List& to, std::string_view value) {
        try {
            // The list is built completely before anything is inserted, so a throw leaves the
            // addresses of earlier commands untouched.
            const List list{std::string(value)};
            to.insert(to.end(), list.begin(), list.end());
        } catch (const std::exception&) {
            log_error("QZMail: Unreadable address list \"%s\" in %s",
                      orv::EscapeLogText(value).c_str(), path_.c_str());
            unreadable_ = true;
        }
    }

    bool CheckMailbox(const mimetic::Mailbox& mailbox) {
        if (mailbox_address_is_valid(mailbox))
            return true;
        log_error("QZMail: Invalid address \"%s\" in %s",
                  orv::EscapeLogText(Trimmed(mailbox.str())).c_str(), path_.c_str());
        return false;
    }

    // The file's path as it is logged.
    const std::string path_;
    // Owned by the caller; it must outlive the parser.
    MailParts& parts_;
    bool email_ = false;
    // Remembers a list that threw, since nothing in the parts shows that it is missing.
    bool unreadable_ = false;
};

} // namespace

std::string mailbox_address(const mimetic::Mailbox& mailbox) {
    std::string address(Trimmed(mailbox.mailbox()));
    address += '@';
    address += Trimmed(mailbox.domain());
    return address;
}

// The pointers hold only as long as the to and cc lists are neither changed nor destroyed.
std::vector<const mimetic::Mailbox*> mail_recipients(const MailParts& parts) {
    std::vector<const mimetic::Mailbox*> recipients;
    for (const mimetic::AddressList* list : {&parts.to, &parts.cc})
        for (const mimetic::Address& address : *list) {
            if (!address.isGroup()) {
                recipients.push_back(&address.mailbox());
                continue;
            }
            for (const mimetic::Mailbox& mailbox : address.group())
                recipients.push_back(&mailbox);
        }
    return recipients;
}

std::string mailbox_list_text(const std::vector<mimetic::Mailbox>& list) {
    std::string text;
    for (const mimetic::Mailbox& mailbox : list) {
        if (!text.empty())
            text += ", ";
        text += Trimmed(mailbox.str());
    }
    return text;
}

std::string address_list_text(const mimetic::AddressList& list) {
    std::string text;
    for (const mimetic::Address& address : list) {
        if (!text.empty())
            text += ", ";
        if (!address.isGroup()) {
            text += Trimmed(address.mailbox().str());
            continue;
        }
        // The library writes a group without the colon after its name.
        const mimetic::Group& group = address.group();
        text += Trimmed(group.name());
        text += ": ";
        text += mailbox_list_text(group);
        text += ';';
    }
    return text;
}

// Trims the same two parts as mailbox_address, so the test applies to exactly the text that
// function joins.
bool mailbox_address_is_valid(const mimetic::Mailbox& mailbox) {
    return IsSafeAddressPart(Trimmed(mailbox.mailbox())) &&
           IsSafeAddressPart(Trimmed(mailbox.domain()));
}

// The values are added to what parts already holds, so pass an empty one for each file; a subject
// left from before would win over the new one.
bool parse_mail_file(const std::string& path, const char* text, MailParts& parts) {
    MailFileParser parser(path, parts);
    parser.Run(text);
    return parser.Check();
}
