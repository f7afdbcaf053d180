// Composition of one MIME message from the parts of a mail file: the body as
// quoted-printable text (with a plain-text alternative made from an HTML body
// by the mail style sheet), the header fields, and the attachments in base64.
// Every line of the message ends in CR LF.
//
// Structure by what there is:
//   one text, no attachments     the text part at the top
//   plain and HTML               multipart/alternative (text/plain, text/html)
//   attachments                  multipart/mixed: the text part (or the
//                                alternative), then the attachments
//   nothing                      an empty text entity (text/unknown)
#pragma once

#include "mail_file.h"

#include <cstdint>
#include <string>
#include <string_view>

// Outcomes of compose_mail.
inline constexpr int kMailComposed = 200;
inline constexpr int kMailRefused = 400;      // an attachment is missing or not a file
inline constexpr int kMailFailedForNow = 500; // an attachment could not be opened or read

// The X-Mailer field's value.
inline constexpr char kMailerName[] = "Veltrane QZMail (Dorvex/2.33.0.62179)";
// The address in the Message-ID of a mail without sender.
inline constexpr char kNoSenderAddress[] = "qzmail@unknown.invalid";
// Attachments are read and encoded in pieces of this many bytes (a whole
// number of 3-byte groups, so pad characters can only end the last piece).
inline constexpr std::size_t kAttachmentPiece = 12288;

// Text encoded quoted-printable (text mode, lines of at most 76 characters,
// CR LF line ends).
std::string encode_quoted_printable(std::string_view text);

// Text encoded in base64 (lines of 76 characters, CR LF line ends, '=' pads).
std::string encode_base64(std::string_view bytes);

// Encodes a parsed mail body: a body that begins with '<' is HTML and goes to
// html, and its text through the mail style sheet (when loaded) to plain;
// any other body goes to plain. Both come out quoted-printable and either may
// be empty. The mail file's path names the HTML document (file:// URL); the
// document is parsed without network access.
void html_body_to_text(const std::string& path, const std::string& body, std::string& html,
                       std::string& plain);

// Builds the message text for a mail file (path, last-write time as a UTC
// Windows file time, its text up to the first zero byte) from its parts and
// the encoded texts. Bare attachment names are read from the Outbox. Returns
// kMailComposed, kMailRefused (an attachment is missing or is not a regular
// file) or kMailFailedForNow (it is in use or could not be read); the message
// is written in every case, and the remaining attachments are not tried after
// a failure.
int compose_mail(std::string& message, const std::string& path, std::uint64_t last_write_time,
                 const char* text, const MailParts& parts, const std::string& html,
                 const std::string& plain);

// The display name of an attachment: the file name part of its path, without
// the mail file's base name in front (ignoring case) and one ' ', '_' or '-'
// after it; a line end becomes a blank and '"' becomes '_', since the name is
// written into quoted header parameters.
std::string attachment_display_name(const std::string& mail_path, const std::string& full_path);
