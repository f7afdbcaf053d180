#include "mail_compose.h"

#include "daemon_config.h"
#include "daemon_request.h"
#include "daemon_text.h"
#include "event_log.h"
#include "mail_sender.h"
#include "mail_stylesheet.h"
#include "orv/log/log_text.h"
#include "platform/file.h"
#include "platform/text_case.h"
#include "platform/timing.h"
#include "sha1.h"

#include <cstring>
#include <ctime>
#include <iterator>
#include <libxml/HTMLparser.h>
#include <libxslt/xsltutils.h>
#include <memory>
#include <mimetic/mimetic.h>
#include <sstream>
#include <sys/stat.h>
#include <vector>

namespace {

// A header field value we build: a line end in it would start a new field.
std::string HeaderValue(std::string value) {
    for (char& c : value)
        if (c == '\r' || c == '\n')
            c = ' ';
    return value;
}

void AddField(mimetic::MimeEntity& entity, const char* name, const std::string& value) {
    entity.header().push_back(mimetic::Field(name, HeaderValue(value)));
}

// The calendar time (UTC) of a Windows file time; false when it has none (as
// for times from 2^63 up).
bool FileTimeToUtc(std::uint64_t file_time, std::tm& out) {
    if (file_time >= (std::uint64_t{1} << 63))
        return false;
    const std::int64_t seconds =
        static_cast<std::int64_t>(file_time / platform::kFileTimeTicksPerSecond) -
        static_cast<std::int64_t>(platform::kFileTimeUnixEpochSeconds);
    const std::time_t t = static_cast<std::time_t>(seconds);
    return gmtime_r(&t, &out) != nullptr;
}

// "%a, %d %b %Y %H:%M:%S -0000" with English names, whatever the locale.
std::string DateText(const std::tm& t) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %d %02d:%02d:%02d -0000", kDays[t.tm_wday % 7],
                  t.tm_mday, kMonths[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min,
                  t.tm_sec);
    return text;
}

// "%Y%m%d%H%M%S." of the same time.
std::string MessageIdTime(const std::tm& t) {
    char text[64];
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d.", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

std::string Sha1Text(const char* text) {
    CSha1 sha1;
    sha1.Update(text, static_cast<std::uint32_t>(std::strlen(text)));
    sha1.Final();
    char report[CSha1::kReportSize];
    sha1.ReportHash(report);
    return report;
}

void SetTextPart(mimetic::MimeEntity& entity, const char* subtype, const char* charset,
                 const std::string& encoded) {
    mimetic::Header& header = entity.header();
    header.contentType(mimetic::ContentType("text", subtype));
    header.contentType().paramList().push_back(mimetic::ContentType::Param("charset", charset));
    header.contentTransferEncoding().mechanism("quoted-printable");
    entity.body().assign(encoded);
}

// Bytes through one of the library's encoders, whose lines end in LF alone,
// and then through its filter that makes every line end CR LF. (Chaining
// copies the encoder with its buffer of pending bytes, which is still unset
// then.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
template <typename Encoder> std::string EncodeWithCrLf(std::string_view bytes) {
    std::string out;
    Encoder encoder;
    mimetic::Lf2CrLf crlf;
    mimetic::encode(bytes.begin(), bytes.end(), encoder | crlf, std::back_inserter(out));
    return out;
}
#pragma GCC diagnostic pop

// Reads one attachment into the body of its part, in base64. Returns the
// status of compose_mail.
int LoadAttachment(mimetic::MimeEntity& part, const std::string& full_path) {
    const std::string shown = orv::EscapeLogText(full_path);
    const std::string path = native_setting_path(full_path);
    // Only regular files: a pipe or a device could block the daemon or never
    // end. Checked before opening (opening a pipe may wait for a writer) and
    // again on what was opened.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        log_error("QZMail: Attachment \"%s\" is not a regular file", shown.c_str());
        return kMailRefused;
    }
    platform::File file;
    const platform::WinError error =
        file.Open(path, platform::AccessRead, platform::ShareRead | platform::ShareWrite,
                  platform::Disposition::OpenExisting);
    if (error != platform::winerr::Success) {
        // A file in use is tried again later without a word.
        if (error != platform::winerr::SharingViolation)
            log_error("QZMail: Could not open attachment \"%s\" with error %d", shown.c_str(),
                      static_cast<int>(error));
        return error == platform::winerr::FileNotFound ? kMailRefused : kMailFailedForNow;
    }
    if (::fstat(file.Descriptor(), &st) != 0 || !S_ISREG(st.st_mode)) {
        log_error("QZMail: Attachment \"%s\" is not a regular file", shown.c_str());
        return kMailRefused;
    }
    int status = kMailComposed;
    std::string encoded;
    std::vector<char> piece(kAttachmentPiece);
    std::uint64_t offset = 0;
    for (;;) {
        std::size_t done = 0;
        const platform::WinError read = file.ReadAt(piece.data(), piece.size(), offset, done);
        if (read != platform::winerr::Success) {
            log_error("QZMail: Could not read attachment \"%s\" with error %d", shown.c_str(),
                      static_cast<int>(read));
            status = kMailFailedForNow;
            break;
        }
        if (done == 0)
            break;
        offset += done;
        encoded += encode_base64(std::string_view(piece.data(), done));
        encoded += "\r\n";
    }
    part.body().assign(encoded);
    return status;
}

} // namespace

std::string encode_quoted_printable(std::string_view text) {
    return EncodeWithCrLf<mimetic::QP::Encoder>(text);
}

std::string encode_base64(std::string_view bytes) {
    return EncodeWithCrLf<mimetic::Base64::Encoder>(bytes);
}

void html_body_to_text(const std::string& path, const std::string& body, std::string& html,
                       std::string& plain) {
    html.clear();
    plain.clear();
    if (body.empty() || body[0] != '<') {
        plain = encode_quoted_printable(body);
        return;
    }
    html = encode_quoted_printable(body);
    if (g_mail_stylesheet == nullptr)
        return;
    const std::string url = "file://" + path;
    htmlDocPtr doc = htmlReadMemory(
        body.data(), static_cast<int>(body.size()), url.c_str(), nullptr,
        HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
    if (doc == nullptr)
        return;
    xmlDocPtr result = apply_stylesheet(g_mail_stylesheet, doc);
    if (result != nullptr) {
        xmlChar* text = nullptr;
        int length = 0;
        if (xsltSaveResultToString(&text, &length, result, g_mail_stylesheet) == 0 &&
            text != nullptr && length > 0)
            plain = encode_quoted_printable(std::string_view(reinterpret_cast<const char*>(text),
                                                             static_cast<std::size_t>(length)));
        xmlFree(text);
        xmlFreeDoc(result);
    }
    xmlFreeDoc(doc);
}

std::string attachment_display_name(const std::string& mail_path, const std::string& full_path) {
    std::size_t name_start = 0;
    split_path(full_path, &name_start);
    std::string display = full_path.substr(name_start);
    std::size_t mail_name = 0;
    std::size_t mail_extension = 0;
    split_path(mail_path, &mail_name, &mail_extension);
    const std::string_view base =
        std::string_view(mail_path).substr(mail_name, mail_extension - mail_name);
    if (!base.empty() && platform::starts_with_ignoring_case(display, base)) {
        display.erase(0, base.size());
        if (!display.empty() && (display[0] == ' ' || display[0] == '_' || display[0] == '-'))
            display.erase(0, 1);
    }
    for (char& c : display) {
        if (c == '\r' || c == '\n')
            c = ' ';
        else if (c == '"')
            c = '_';
    }
    return display;
}

int compose_mail(std::string& message, const std::string& path, std::uint64_t last_write_time,
                 const char* text, const MailParts& parts, const std::string& html,
                 const std::string& plain) {
    int status = kMailComposed;
    const bool attachments = !parts.attachments.empty();
    const bool both = !html.empty() && !plain.empty();

    // 1. The top entity, and the alternative below a mixed one.
    std::unique_ptr<mimetic::MimeEntity> top;
    mimetic::MimeEntity* mixed = nullptr;
    mimetic::MimeEntity* alternative = nullptr;
    std::unique_ptr<mimetic::MimeEntity> pending_alternative;
    if (attachments) {
        top = std::make_unique<mimetic::MultipartMixed>();
        mixed = top.get();
        if (both) {
            pending_alternative = std::make_unique<mimetic::MultipartAlternative>();
            alternative = pending_alternative.get();
        }
    } else if (both) {
        top = std::make_unique<mimetic::MultipartAlternative>();
        alternative = top.get();
    } else {
        top = std::make_unique<mimetic::TextEntity>();
    }

    // 2. The file's time, or now when it has no calendar time.
    std::tm time{};
    if (!FileTimeToUtc(last_write_time, time))
        FileTimeToUtc(platform::system_time_as_file_time(), time);
    AddField(*top, "Date", DateText(time));

    // 3. and 4. Addresses, subject and mailer, set even when empty.
    AddField(*top, "From", mailbox_list_text(parts.from));
    AddField(*top, "To", address_list_text(parts.to));
    AddField(*top, "CC", address_list_text(parts.cc));
    AddField(*top, "Subject", parts.subject);
    AddField(*top, "X-Mailer", kMailerName);

    // 5. and 6. The Message-ID: the file's time, the digest of its text and the
    // first sender's address.
    std::string id = MessageIdTime(time) + Sha1Text(text) + ".";
    id += parts.from.empty() ? std::string(kNoSenderAddress) : mailbox_address(parts.from.front());
    AddField(*top, "Message-ID", "<" + id + ">");
    AddField(*top, "Mime-Version", "1.0");

    // 7. and 8. The texts: at the top, or as parts of the multipart entity.
    auto add_text = [&](const char* subtype, const char* charset, const std::string& encoded) {
        if (encoded.empty())
            return;
        if (!mixed && !alternative) {
            SetTextPart(*top, subtype, charset, encoded);
            return;
        }
        auto part = std::make_unique<mimetic::TextEntity>();
        SetTextPart(*part, subtype, charset, encoded);
        mimetic::MimeEntity* parent = alternative ? alternative : mixed;
        parent->body().parts().push_back(part.release());
    };
    // The style sheet writes UTF-8; a plain body is passed on as written.
    add_text("plain", html.empty() ? "iso-8859-1" : "utf-8", plain);
    add_text("html", "iso-8859-1", html);

    // 9. The attachments, after the texts.
    if (attachments) {
        if (pending_alternative)
            mixed->body().parts().push_back(pending_alternative.release());
        for (const std::string& name : parts.attachments) {
            if (status != kMailComposed)
                break;
            const std::string full_path = split_path(name) == 0 ? g_mail_outbox + name : name;
            log_message(kEventInformation, "QZMail: Attaching %s",
                        orv::EscapeLogText(full_path).c_str());
            const std::string display = attachment_display_name(path, full_path);
            auto part = std::make_unique<mimetic::MimeEntity>();
            mimetic::Header& header = part->header();
            header.contentType(mimetic::ContentType("application", "octet-stream"));
            header.contentType().paramList().push_back(
                mimetic::ContentType::Param("name", display));
            header.contentDisposition().type("attachment");
            header.contentDisposition().paramList().push_back(
                mimetic::ContentDisposition::Param("filename", display));
            header.contentTransferEncoding().mechanism("base64");
            status = LoadAttachment(*part, full_path);
            mixed->body().parts().push_back(part.release());
        }
    }

    // 10. The message text.
    std::ostringstream out;
    out << *top;
    message = std::move(out).str();
    return status;
}
