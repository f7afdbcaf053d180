#include "mail_submit.h"

#include "curl_trust.h"
#include "daemon_config.h"
#include "daemon_core.h"
#include "daemon_text.h"
#include "event_log.h"
#include "mail_compose.h"
#include "mail_file.h"
#include "mail_sender.h"
#include "mail_settings.h"
#include "mail_status.h"
#include "orv/log/log_text.h"
#include "platform/file_operations.h"
#include "platform/text_case.h"
#include "platform/timing.h"

#include <algorithm>
#include <cstring>
#include <curl/curl.h>
#include <limits>
#include <memory>
#include <mutex>

std::uint32_t g_mail_stall_seconds = 180;

namespace {

// A move that fails for another reason than a taken name is tried this often
// at the most, pausing kMovePauseMs times the number of failures so far.
constexpr int kMoveTries = 10;
constexpr std::uint32_t kMovePauseMs = 75;

struct EasyCleanup {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// libcurl's progress callback: a stop of the daemon ends the transfer.
int StopWhenRequested(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return g_stop_requested ? 1 : 0;
}

// Submits the composed message to the SMTP server of the settings. The status
// of the outcome: 200 sent, 500 failed for now, others refused.
int Submit(const std::string& shown, const MailParts& parts, const std::string& message) {
    const std::unique_ptr<CURL, EasyCleanup> handle(curl_easy_init());
    if (!handle)
        return kMailFailedForNow;
    CURL* easy = handle.get();
    const MailSettings& settings = g_mail_settings;

    curl_easy_setopt(easy, CURLOPT_URL, settings.server_url.c_str());
    // Whatever the URL says, only mail is sent, and only to a mail server.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    const bool smtps = platform::starts_with_ignoring_case(settings.server_url, "smtps:");
    if (!smtps)
        curl_easy_setopt(easy, CURLOPT_USE_SSL,
                         static_cast<long>(settings.start_tls ? CURLUSESSL_ALL : CURLUSESSL_NONE));
    if (smtps || settings.start_tls) {
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, settings.verify_cert ? 1L : 0L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, settings.verify_host ? 2L : 0L);
        set_default_trust(easy);
    }
    if (!settings.user.empty())
        curl_easy_setopt(easy, CURLOPT_USERPWD, settings.user.c_str());

    // The envelope: the first sender, then every recipient, without display
    // names (libcurl puts each between angle brackets).
    std::string from;
    if (!parts.from.empty()) {
        from = mailbox_address(parts.from.front());
        curl_easy_setopt(easy, CURLOPT_MAIL_FROM, from.c_str());
    }
    std::unique_ptr<curl_slist, ListFree> recipients;
    for (const mimetic::Mailbox* mailbox : mail_recipients(parts)) {
        curl_slist* list = curl_slist_append(recipients.get(), mailbox_address(*mailbox).c_str());
        if (list == nullptr)
            return kMailFailedForNow;
        static_cast<void>(recipients.release());
        recipients.reset(list);
    }
    curl_easy_setopt(easy, CURLOPT_MAIL_RCPT, recipients.get());

    MailUpload upload{message, 0};
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &read_mail_text);
    curl_easy_setopt(easy, CURLOPT_READDATA, &upload);
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);

    // Never a signal from a name lookup; a stop or a stalled server ends the
    // transfer.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &StopWhenRequested);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(g_mail_stall_seconds));
    // The connection is closed with this handle, its stop and its limits:
    // kept for reuse, it would be closed later by libcurl's own handle, which
    // waits for the reply to QUIT for as long as the server keeps silent.
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);

    const CURLcode result = curl_easy_perform(easy);
    long reply = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &reply);
    if (result == CURLE_OK)
        return kMailComposed;
    log_error("QZMail: Sending of file %s failed with error %d: %s (%d)", shown.c_str(),
              static_cast<int>(result), curl_easy_strerror(result), static_cast<int>(reply));
    return mail_transfer_status(result, reply);
}

// Moves the mail and then its bare-name attachments into folder. The
// attachments stay with a refused mail that could not be moved.
void MoveWithAttachments(const std::string& folder, const std::string& name, const MailParts& parts,
                         MailMoveGiveUp give_up) {
    const bool moved = move_mail_file(folder, name, give_up);
    if (!moved && give_up == MailMoveGiveUp::Keep)
        return;
    for (const std::string& attachment : parts.attachments)
        if (split_path(attachment) == 0)
            move_mail_file(folder, attachment, give_up);
}

} // namespace

std::size_t read_mail_text(char* buffer, std::size_t size, std::size_t count, void* source) {
    if (buffer == nullptr || size == 0 || count == 0 || source == nullptr)
        return 0;
    const std::size_t room = count > std::numeric_limits<std::size_t>::max() / size
                                 ? std::numeric_limits<std::size_t>::max()
                                 : size * count;
    MailUpload& upload = *static_cast<MailUpload*>(source);
    const std::string_view rest =
        upload.message.substr(std::min(upload.position, upload.message.size()));
    const std::size_t line_end = rest.find("\r\n");
    const std::size_t line = line_end == std::string_view::npos ? rest.size() : line_end + 2;
    const std::size_t piece = std::min(line, room);
    std::memcpy(buffer, rest.data(), piece);
    upload.position += piece;
    return piece;
}

bool move_mail_file(const std::string& folder, const std::string& name, MailMoveGiveUp give_up) {
    const std::string shown_source = g_mail_outbox + name;
    // The name as listed, below the folders as the settings give them: a
    // name is never read as a path.
    const std::string source = native_setting_folder(g_mail_outbox) + name;
    const std::string target_folder = native_setting_folder(folder);
    const std::size_t dot = name.rfind('.');
    const std::string base = name.substr(0, dot);
    const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);

    int number = 0;
    int failures = 0;
    std::string target;
    platform::WinError error = platform::winerr::Success;
    for (;;) {
        std::string numbered = base;
        if (number > 0)
            numbered += " (" + std::to_string(number) + ")";
        numbered += extension;
        target = folder + numbered;
        error = target.size() > kMailPathLimit
                    ? platform::winerr::FilenameExcedRange
                    : platform::move_file(source, target_folder + numbered);
        if (error == platform::winerr::Success)
            return true;
        if (error == platform::winerr::AlreadyExists) {
            ++number;
            continue;
        }
        ++failures;
        platform::sleep_ms(kMovePauseMs * static_cast<std::uint32_t>(failures));
        if (number == 0 || failures >= kMoveTries)
            break;
    }

    const std::string shown = orv::EscapeLogText(shown_source);
    log_error("QZMail: Could not move file %s to %s with error %d", shown.c_str(),
              orv::EscapeLogText(target).c_str(), static_cast<int>(error));
    if (give_up == MailMoveGiveUp::Delete)
        if (const platform::WinError deleted = platform::delete_file(source))
            log_error("QZMail: Could not delete file %s with error %d", shown.c_str(),
                      static_cast<int>(deleted));
    return false;
}

int mail_transfer_status(int result, long reply) {
    switch (result) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_WRITE_ERROR:
    case CURLE_UPLOAD_FAILED:
    case CURLE_READ_ERROR:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_FILE_COULDNT_READ_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_FAIL_REWIND:
    case CURLE_LOGIN_DENIED:
    case CURLE_SSH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    // Only the daemon's stop aborts a transfer.
    case CURLE_ABORTED_BY_CALLBACK:
        return kMailFailedForNow;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
        switch (reply) {
        case 501:
        case 510:
        case 511:
        case 521:
        case 550:
        case 553:
            return kMailRefused;
        default:
            return kMailFailedForNow;
        }
    case CURLE_WEIRD_SERVER_REPLY:
        // libcurl's result for a reply other than 250 to the end of the
        // data: a 4xx reply there asks to try again later.
        return reply >= 400 && reply <= 499 ? kMailFailedForNow : kMailRefused;
    default:
        return kMailRefused;
    }
}

void send_mail_file(const std::string& name, std::uint64_t last_write_time, const char* text) {
    const std::lock_guard<std::mutex> lock(g_mail_lock);
    // Stopped since the loop started scanning: the mail waits for the next start.
    if (g_mail_state != kMailSenderStarted)
        return;
    const std::string path = g_mail_outbox + name;
    const std::string shown = orv::EscapeLogText(path);
    log_message(kEventInformation, "QZMail: Processing file %s", shown.c_str());

    MailParts parts;
    int status = kMailRefused;
    if (parse_mail_file(path, text, parts)) {
        std::string html;
        std::string plain;
        html_body_to_text(path, parts.body, html, plain);
        std::string message;
        status = compose_mail(message, path, last_write_time, text, parts, html, plain);
        if (status == kMailComposed)
            status = Submit(shown, parts, message);
    }

    if (status >= 500 && status <= 599) {
        write_mail_status_time("Failed", -1);
    } else if (status >= 200 && status <= 299) {
        MoveWithAttachments(g_mail_sent, name, parts, MailMoveGiveUp::Delete);
        write_mail_status_time("Sent", -1);
    } else {
        MoveWithAttachments(g_mail_unsent, name, parts, MailMoveGiveUp::Keep);
        write_mail_status_time("Unsent", -1);
    }
}
