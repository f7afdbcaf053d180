/*
 * Posts facts about this installation to the update server, stores a successful reply beside the
 * program, verifies it and starts it. One status value runs through the whole path: a failing step
 * logs its reason and sets 500 or 503, and later steps go on only while the status is 2xx.
 * check_for_update gathers the facts, post_update_request does the exchange and hands a 2xx reply
 * to receive_download, and launch_update starts the result. The first-check flag is shared with
 * the timed work, which clears it after its check.
 */
#include "update_check.h"

#include "daemon_config.h"
#include "daemon_hooks.h"
#include "event_log.h"
#include "internet_client.h"
#include "sha1.h"
#include "system_file.h"
#include "timed_work.h"
#include "update_document.h"

#include "orv/log/log_text.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/sysinfo.h"
#include "platform/text_case.h"
#include "platform/winerror.h"

#include <cerrno>
#include <mutex>
#include <sys/stat.h>

namespace {

constexpr char kContentType[] = "Content-Type: application/xml; charset=ISO-8859-1\r\n";
// Header values of up to 99 characters are read.
constexpr std::uint32_t kHeaderBuffer = 100;

// Held for the whole of a check.
std::mutex g_check_lock;

bool is_2xx(int status) {
    return status >= 200 && status <= 299;
}

// Call it straight after the failing step, before logging or another call can change errno.
int errno_error() {
    return static_cast<int>(platform::FromErrno(errno));
}

// The SHA-1 of a file as 40 upper-case hexadecimal digits; 0 or the error.
int hash_file(const std::string& path, std::string& hash) {
    CSha1 sha;
    // Cleared so that a failure which sets no errno can be told apart; it is then reported as end
    // of file instead of as 0, which would mean success.
    errno = 0;
    if (!sha.HashFile(path))
        return errno != 0 ? errno_error() : static_cast<int>(platform::winerr::HandleEof);
    sha.Final();
    char report[CSha1::kReportSize];
    sha.ReportHash(report);
    hash = report;
    return 0;
}

// hash_file writes upper-case digits, while the server may send its ETag in lower case.
bool same_hash(const std::string& a, const std::string& b) {
    return platform::equals_ignoring_case(a, b);
}

bool is_https(const std::string& url) {
    return platform::starts_with_ignoring_case(url, "https://");
}

// The body of a 2xx reply into the download file, checked against the
// reply's Content-Length and ETag.
void receive_download(CInternetClient& client, const char* url, const std::string& download_path,
                      int& status) {
    std::uint32_t length = 0;
    std::uint32_t size = sizeof length;
    // The length is required because a body cut short by a closed connection is recognised only by
    // comparing the byte count with it.
    if (!client.QueryHeader(kHttpQueryContentLength | kHttpQueryFlagNumber, &length, &size)) {
        log_error("Update Check: Failed to get response length from \"%s\"", url);
        status = 503;
        return;
    }
    char etag_value[kHeaderBuffer];
    size = sizeof etag_value;
    // On return size holds the length of the value, which the string below is built from.
    if (!client.QueryHeader(kHttpQueryEtag, etag_value, &size)) {
        log_error("Update Check: Failed to get response hash from \"%s\"", url);
        status = 503;
        return;
    }
    std::string etag(etag_value, size);
    // The value "AB12" in quotes becomes AB12. The length test keeps a lone quote from making
    // size() - 2 wrap around. A weak tag, W/ before the quotes, is left whole and so fails the
    // hash comparison.
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"')
        etag = etag.substr(1, etag.size() - 2);

    const char* path = download_path.c_str();
    platform::File file;
    // Opened only after both headers were read, so a reply lacking one leaves an earlier download
    // untouched.
    if (const platform::WinError error =
            file.Open(download_path, platform::AccessRead | platform::AccessWrite, 0,
                      platform::Disposition::CreateAlways)) {
        log_error("Update Check: Could not open download file \"%s\" with error %d", path,
                  static_cast<int>(error));
        status = 503;
        return;
    }
    std::uint64_t received = 0;
    char piece[kInternetReadSize];
    for (;;) {
        std::uint32_t count = 0;
        if (!client.Read(piece, count)) {
            // A peer that closes before the length it declared ends the body
            // here; the length check below reports it.
            if (client.LastError() == inet_error::kConnectionAborted)
                break;
            log_error("Update Check: Could not receive response from \"%s\" with error %d", url,
                      static_cast<int>(client.LastError()));
            // Leaves the loop instead of returning, so that the file is closed below.
            status = 503;
            break;
        }
        if (count == 0)
            break;
        std::size_t written = 0;
        platform::WinError error = file.WriteAt(piece, count, received, written);
        // A short write without an error is treated as a full disk; otherwise received would count
        // bytes that are not in the file.
        if (error == 0 && written != count)
            error = platform::winerr::DiskFull;
        if (error != 0) {
            log_error("Update Check: Could not write response to \"%s\" with error %d", path,
                      static_cast<int>(error));
            status = 503;
            break;
        }
        // Serves both as the offset of the next write and as the total for the length check.
        received += count;
    }
    file.Close();
    // A failure already logged in the loop has made the status 503 and is not reported twice. With
    // 1000 bytes declared and 600 received, the status becomes 503 here.
    if (is_2xx(status) && received != length) {
        log_error("Update Check: Could not receive all the response from \"%s\"", url);
        status = 503;
    }
    if (!is_2xx(status))
        return;
    std::string hash;
    // Hashes the closed file rather than the pieces received, so the comparison covers the writing
    // as well as the transfer.
    if (const int error = hash_file(download_path, hash)) {
        log_error("Update Check: Could not determine download file \"%s\" hash with error %d", path,
                  error);
        status = 503;
    } else if (!same_hash(hash, etag)) {
        log_error("Update Check: Could not download file \"%s\" with hash mismatch (%s != %s)",
                  path, hash.c_str(), orv::EscapeLogText(etag).c_str());
        status = 503;
    }
}

// The mail sender's part of the check document, from its hooks.
void add_mail_facts(UpdateCheckFacts& facts) {
    const DaemonHooks& hooks = g_daemon_hooks;
    // Without a state hook the state is 0 and no other mail hook is asked. State 1 adds the times;
    // state 2 and above adds the server URL too.
    facts.mail_state = hooks.mail_sender_state ? hooks.mail_sender_state() : 0;
    if (facts.mail_state >= 2 && hooks.mail_server_url)
        facts.mail_server_url = hooks.mail_server_url();
    if (facts.mail_state >= 1) {
        if (hooks.last_mail_sent_time)
            facts.mail_sent = hooks.last_mail_sent_time();
        if (hooks.read_mail_status_time) {
            facts.mail_unsent = hooks.read_mail_status_time("Unsent");
            facts.mail_failed = hooks.read_mail_status_time("Failed");
        }
    }
}

} // namespace

bool check_for_update(int& status) {
    errno = 0;
    if (const std::optional<std::string> program = platform::program_path())
        return check_for_update(*program, status);
    // Taken before the two log calls, which could change errno. The opening message is logged here
    // because the other overload, which normally writes it, is not reached.
    const int error = errno_error();
    log_message(kEventInformation, "Update Check: Checking for new Dorvex...");
    log_error("Update Check: Could not determine executable name with error %d", error);
    status = 503;
    return true;
}

// Returns true on every path; the outcome is in status, which must be 2xx on entry for the check
// to run to its end.
bool check_for_update(const std::string& program_path, int& status) {
    // Checks share one download path, so two at once would overwrite each other's file and could
    // start a half-written one.
    std::lock_guard<std::mutex> one_check(g_check_lock);
    log_message(kEventInformation, "Update Check: Checking for new Dorvex...");

    UpdateCheckFacts facts;
    if (const int error = hash_file(program_path, facts.program_hash)) {
        log_error("Update Check: Could not determine executable hash with error %d", error);
        status = 503;
        return true;
    }
    const std::string download_path = program_path + ".tmp";
    // A download that differs from the running program is one that the last
    // replacement did not install.
    std::string download_hash;
    // A missing download makes hash_file fail and the check goes on. An equal hash means that the
    // downloaded file is the program now running. Once the flag is cleared, a differing download
    // no longer stops the check and is replaced by the next one.
    if (g_first_update_check && hash_file(download_path, download_hash) == 0 &&
        !same_hash(download_hash, facts.program_hash)) {
        log_message(kEventWarning, "Update Check: Previous update attempt failed");
        status = 503;
        return true;
    }

    const CompanyFolder folder = find_company_folder(g_request_folder);
    switch (folder.failure) {
    case CompanyFolder::kNoFolder:
        log_error("Update Check: Failed to find VOZe folder");
        status = 500;
        return true;
    case CompanyFolder::kNoNumber:
        log_error("Update Check: Failed to decode VOZe number");
        status = 500;
        return true;
    case CompanyFolder::kNoPath:
        log_error("Update Check: Failed to find VOZe path");
        status = 500;
        return true;
    case CompanyFolder::kFound:
        break;
    }
    const SystemFileRead read = read_online_id_record(folder.system_file, 1);
    if (!read.ok()) {
        log_error("Update Check: Could not %s system file \"%s\" with error %d", read.step_name(),
                  folder.system_file.c_str(), static_cast<int>(read.error));
        status = 503;
    }
    // Ends the check after the read failure above, which does not return by itself, and also when
    // the caller passed in a status outside 2xx.
    if (!is_2xx(status))
        return true;
    if (read.record.online_id <= 0) {
        log_error("Update Check: Online ID not set");
        status = 503;
        return true;
    }

    errno = 0;
    const std::optional<std::string> computer = platform::computer_name();
    if (!computer) {
        log_error("Update Check: Could not determine computer name with error %d", errno_error());
        status = 503;
        return true;
    }
    errno = 0;
    const std::optional<std::string> user = platform::user_name();
    if (!user) {
        log_error("Update Check: Could not determine user name with error %d", errno_error());
        status = 503;
        return true;
    }

    facts.company = folder.company;
    facts.company_path = folder.path;
    facts.computer = *computer;
    facts.user = *user;
    facts.online_id = read.record.online_id;
    // Cuts the credential at its first NUL: "ab" followed by two NULs gives "ab". Without a NUL,
    // find gives npos and the whole text is kept.
    facts.credential = read.record.credential.substr(0, read.record.credential.find('\0'));
    add_mail_facts(facts);
    read_event_log(facts.event_log);

    std::optional<char> mail_flag;
    post_update_request(update_check_document(facts), status, download_path, mail_flag);
    // Applied whatever the status is, so a 404 reply can still switch the mail sender. Without the
    // header the flag is unset and the sender's state is left alone.
    if (mail_flag && g_daemon_hooks.set_mail_active)
        g_daemon_hooks.set_mail_active(*mail_flag == 'Y');
    // Still 2xx here means that the length and the hash of the download both matched.
    if (is_2xx(status)) {
        log_message_id(kEventInformation, kEventIdDownloaded,
                       "Update Check: Downloaded new file to %s", download_path.c_str());
        launch_update(download_path, status);
    }
    return true;
}

void post_update_request(const std::string& document, int& status, const std::string& download_path,
                         std::optional<char>& mail_flag) {
    // Cleared first, so that an early return does not leave the caller with a flag from before.
    mail_flag.reset();
    const std::string url = g_update_url;
    const char* u = url.c_str();
    // Tested before connecting, so that no part of the document leaves over plain HTTP.
    if (!is_https(url)) {
        log_error(
            "Update Check: Refused to post to \"%s\": the update URL must begin with https://", u);
        status = 503;
        return;
    }
    CInternetClient client;
    if (!client.Connect(url)) {
        log_error("Update Check: Could not connect to \"%s\" with error %d", u,
                  static_cast<int>(client.LastError()));
        status = 503;
        return;
    }
    if (!client.OpenRequest("POST", kContentType, static_cast<std::int64_t>(document.size()))) {
        log_error("Update Check: Could not open request to \"%s\" with error %d", u,
                  static_cast<int>(client.LastError()));
        status = 503;
        return;
    }
    if (!client.Write(document.data(), static_cast<std::uint32_t>(document.size()))) {
        log_error("Update Check: Could not send request to \"%s\" with error %d", u,
                  static_cast<int>(client.LastError()));
        status = 503;
        return;
    }
    // Kept apart from status, which receive_download may change to 503 although the server
    // answered 2xx.
    const int reply = client.GetStatus();
    status = reply;

    // The buffer carries the header's name into the query and its value out, so it must be filled
    // again before another such query.
    char active[kHeaderBuffer] = "X-QZMail-Active";
    std::uint32_t size = sizeof active;
    if (client.QueryHeader(kHttpQueryCustom, active, &size)) {
        // Only the first character counts, and its case matters: "Y" and "Yes" enable, while "y",
        // "N" and an empty value disable.
        mail_flag = size > 0 ? active[0] : '\0';
        log_message(kEventInformation, "Update Check: QZMail %s",
                    *mail_flag == 'Y' ? "enabled" : "disabled");
    } else {
        log_error("Update Check: Failed to get response header from \"%s\" with error %d", u,
                  static_cast<int>(client.LastError()));
    }

    if (is_2xx(reply)) {
        receive_download(client, u, download_path, status);
    } else if (reply == 404) {
        // The status stays 404, which keeps the caller from launching anything.
        log_message(kEventInformation, "Update Check: No updates available from \"%s\" (status %d)",
                    u, reply);
    } else {
        log_error("Update Check: Failed to get successful response from \"%s\" with status %d, "
                  "error %d",
                  u, reply, static_cast<int>(client.LastError()));
    }
}

void launch_update(const std::string& download_path, int& status) {
    // Used for the log line only; the process gets its path and argument as separate items and
    // needs no quotes.
    const std::string command = "\"" + download_path + "\" -_";
    int error = 0;
    // Executable wherever it can be read.
    struct stat info {};
    // Each read bit, shifted right by two, gives the execute bit of the same group: 0644 becomes
    // 0755 and 0600 becomes 0700. The mask 07777 drops the file-type bits that stat returns in the
    // mode.
    if (::stat(download_path.c_str(), &info) != 0 ||
        ::chmod(download_path.c_str(), (info.st_mode & 07777) | ((info.st_mode & 0444) >> 2)) != 0)
        error = errno_error();
    // Skipped when the mode could not be changed, so that the first error is the one reported.
    if (error == 0)
        error = static_cast<int>(platform::start_detached_process({download_path, "-_"}));
    if (error != 0) {
        log_error("Update Check: Could not launch `%s` with error %d", command.c_str(), error);
        status = 503;
    }
}
