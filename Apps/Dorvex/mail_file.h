// Mail files: how the suite's programs hand an e-mail to the mail sender. A
// mail file is text whose body (plain text, or HTML when it begins with '<')
// carries commands between pairs of at signs anywhere in it:
//
//   @@EMAIL@@               marks the file as a mail (required)
//   @@FROM <mailboxes>@@    sender(s), appended (required when Strict >= 1)
//   @@TO <addresses>@@      recipients, appended (required)
//   @@CC <addresses>@@      copy recipients, appended
//   @@SUBJECT <text>@@      the first non-empty subject counts
//   @@ATTACH <path>@@       one attachment; a bare name lies in the Outbox
//
// Command names compare ignoring case; the value is everything after the one
// blank that follows the name, line ends included. Everything outside commands
// is the body, with every LF made CR LF and every CR dropped; a command that
// stands at the start of a line also takes the line end after it.
#pragma once

#include <mimetic/rfc822/addresslist.h>
#include <mimetic/rfc822/mailboxlist.h>

#include <string>
#include <vector>

// What parse_mail_file takes out of a mail file.
struct MailParts {
    mimetic::MailboxList from;
    mimetic::AddressList to;
    mimetic::AddressList cc;
    std::string subject;
    std::string body;
    std::vector<std::string> attachments;
};

// Splits a mail file's text (ending at its first zero byte) into its parts and
// returns true when it is a valid mail: EMAIL seen, at least one TO address,
// and with Strict (g_mail_settings) 1 or more also a sender, a subject and a
// body. Every address must be a plain mailbox address: one whose local part or
// domain is empty or holds a control character, blank, '<' or '>' makes the
// file invalid, since it would end up in a header or an SMTP command. Unknown
// commands and repeated subjects are warnings; each missing piece and each bad
// address is logged as an error naming the file (path is used only there).
// The parts are filled even when the result is false.
bool parse_mail_file(const std::string& path, const char* text, MailParts& parts);

// The address of a mailbox as it goes into a Message-ID or an SMTP command:
// its local part, '@' and its domain, without display name or comments, and
// with the folding white space around each part removed.
std::string mailbox_address(const mimetic::Mailbox& mailbox);

// The recipients of a mail: the mailboxes of to, then those of cc, a group
// giving each of its mailboxes, in order. The pointers point into parts.
std::vector<const mimetic::Mailbox*> mail_recipients(const MailParts& parts);

// The addresses as they are written into a header field, separated by ", ":
// each mailbox as it was written (display name and all, without the blanks
// around it), a group as its name, ": ", its mailboxes and ";".
std::string mailbox_list_text(const std::vector<mimetic::Mailbox>& list);
std::string address_list_text(const mimetic::AddressList& list);

// Whether mailbox_address gives an address that is safe to send: local part and
// domain not empty, and neither holding a control character, blank, '<' or '>'.
bool mailbox_address_is_valid(const mimetic::Mailbox& mailbox);
