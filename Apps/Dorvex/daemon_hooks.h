// The points where the daemon's start-up, request-folder loop and shutdown
// call into parts that are built on their own: the runtime-process pool, the
// request folder's scan and timed work, the update check, the online ids, the
// local HTTP client's posts, the TLS context, the HTTP(S) listener, the hub
// connection, the mail sender and the update server.
//
// Each hook is empty until its part installs it (install_daemon_hooks). Run
// and the loop skip an empty hook, so the order of start-up and shutdown holds
// whichever parts are present; what an empty hook means is said at each one.
// Hooks are set before CDorvex::Run starts and are not changed while it runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace boost::asio {
class io_context;
namespace ssl {
class context;
}
} // namespace boost::asio

class CDorvex;

// A folder the request-folder loop watches and scans.
struct WatchedFolder {
    // A Linux path that ends in '/' (empty: the current folder); each file's
    // path is this followed by its name.
    std::string folder;
    // The names of the files to scan (Windows wildcards).
    std::string pattern;
    // The files are mails for send_mail_file, not requests.
    bool mail = false;
};

// What one pass of the request-folder loop hands to the folder scan and to the
// timed work.
struct RequestFolderPass {
    // True on the first pass after the loop (re)started; the scan clears it
    // when it has looked at the folders.
    bool first_pass = true;
    // The next wait in milliseconds: IdleTimeout at the start of each pass;
    // the scan lowers it (to 100) while a request file is still being written.
    std::uint32_t wait_ms = 0;
    // Set by the timed work when the folders to watch change (the mail sender
    // started or stopped): the loop starts again, with a first pass.
    bool restart = false;
    // The watched folders, fixed when the loop (re)starts: the request folder
    // with "*.RQX", then the mail sender's Outbox while the sender is started.
    std::vector<WatchedFolder> folders;
    // Set once the scan has looked for the SHUTDOWN marker. It outlives
    // restarts of the loop: only a marker found at the process's first look
    // counts as left over from an earlier run.
    bool marker_checked = false;
};

// The mail sender's Outbox as its settings name it: the folder (a path as
// written in Dorvex.ini, ending in a separator) and the pattern of mail file
// names (FileFilter).
struct MailOutbox {
    std::string folder;
    std::string filter;
};

// The mail sender's state in which it sends, and its Outbox is watched.
inline constexpr int kMailSenderStarted = 3;

struct DaemonHooks {
    // Runtime-process pool. maintain_daemon_pool keeps the pool at its sizes
    // (and leaves SHUTDOWN mode); stop_all_daemon_processes stops every runtime
    // process (the loop calls it last, before it returns). Empty: no pool.
    std::function<void()> maintain_daemon_pool;
    std::function<void()> stop_all_daemon_processes;

    // Request folder, once per pass that was not woken by the wake event: the
    // SHUTDOWN marker, then the request files (and the Outbox's mail files).
    // Empty: nothing is scanned.
    std::function<void(RequestFolderPass& pass)> scan_request_folder;
    // Timed work of every pass: clean-downs of the log and the request store,
    // the FATAL-mode check, the periodic update check, the mail sender's
    // upkeep. Empty: none.
    std::function<void(RequestFolderPass& pass)> run_timed_work;

    // Update check: one check with the given status, returning the status to
    // report next time (called from the timed work). Empty: no check.
    std::function<int(int status)> check_for_update;
    // The -_ mode: replaces the installed executable by the downloaded one and
    // starts the service again; false when that start failed (the process
    // then serves itself). Empty: the mode does nothing and ends.
    std::function<bool()> replace_service_executable;

    // Online ids: gives the service's online-id table the folder of the
    // company folders and reads the companies' online ids. Empty: no ids.
    std::function<void(CDorvex& service, const std::string& company_root)> load_online_ids;

    // Unique-request store, around the processing of a request that carries a
    // guid. record_request_guid returns true when it has dealt with the
    // request itself (refused it, failed, or replayed a stored result into
    // status and reply): the request is then not processed.
    // finish_request_guid stores the outcome (it may change status and reply).
    // Empty: guids are not stored.
    std::function<bool(const std::string& guid, int& status, std::string& reply, bool discard,
                       const char* source)>
        record_request_guid;
    std::function<void(const std::string& guid, int& status, std::string& reply, bool discard,
                       const char* source, const char* text, bool sent)>
        finish_request_guid;

    // Posts to a running daemon (the local HTTP client). run_single_command
    // posts the -b request (company, request name, -m priority or null);
    // post_to_daemon posts a document to a URL and returns the HTTP status,
    // reading the reply into *reply when given. Empty: nothing is posted.
    std::function<bool(int company, const char* name, const char* priority)> run_single_command;
    std::function<int(const std::string& url, const std::string& text, std::string* reply)>
        post_to_daemon;

    // The daemon's one TLS context, built from the [Server] certificate
    // settings of the given Dorvex.ini; null after a failure it has reported
    // (Run then stops without serving). Empty: no TLS context (the listener
    // and hub hooks get a null context).
    std::function<std::shared_ptr<boost::asio::ssl::context>(const std::string& ini_path)>
        create_tls_context;

    // Update server on the network io_context; the object is kept until
    // shutdown. An exception out of it is ignored (start-up goes on without
    // it). Empty: no update server.
    std::function<std::shared_ptr<void>(boost::asio::io_context& network,
                                        const std::string& ini_path)>
        start_update_server;

    // Hub connection (not made in forward mode) and the HTTP(S) listener, both
    // on the network io_context. Empty: neither.
    std::function<void(boost::asio::io_context& network, boost::asio::ssl::context* tls,
                       CDorvex& service, const std::string& host, const std::string& port)>
        start_hub_connection;
    std::function<void(boost::asio::io_context& network, boost::asio::ssl::context* tls,
                       CDorvex& service, const std::string& address, std::uint16_t port)>
        start_listener;

    // Mail sender at the end of every run: when started, log "QZMail:
    // Stopped", mark it stopped and release libcurl; free its style sheet.
    // (Its start-up is g_configuration_hooks.init_mail_sender.) Empty: none.
    std::function<void()> close_mail_sender;

    // Mail sender in the request-folder loop. mail_sender_state is its state
    // (kMailSenderStarted while it sends); the loop reads it, and then
    // mail_outbox, when it (re)starts, and watches the Outbox only while the
    // sender is started. poll_mail_sender is its upkeep, at the end of every
    // pass; it returns true when the sender was started or stopped since the
    // previous call (the loop then restarts). send_mail_file sends one mail
    // file of the Outbox: its name, its last-write time (a Windows file time,
    // UTC) and its text (zero-terminated); the loop holds the file open,
    // sharing only deletion, during the call, and the sender moves the file
    // or leaves it to be offered again. Empty: never started, no upkeep, mail
    // files are left where they are.
    std::function<int()> mail_sender_state;
    std::function<MailOutbox()> mail_outbox;
    std::function<bool()> poll_mail_sender;
    std::function<void(const std::string& name, std::uint64_t last_write_time, const char* text)>
        send_mail_file;

    // Mail sender, as the update check reports and sets it. set_mail_active
    // switches the sender on (true) or off as the update service's reply asks
    // and records that confirmation; mail_server_url is its ServerUrl
    // setting; last_mail_sent_time is the time of the last mail sent and
    // read_mail_status_time the time of a status row ("Active", "Sent",
    // "Unsent" or "Failed"), both in Unix seconds, 0 or below meaning never.
    // Empty: no mail sender (the check reports state 0 and switches nothing).
    std::function<void(bool on)> set_mail_active;
    std::function<std::string()> mail_server_url;
    std::function<std::int64_t()> last_mail_sent_time;
    std::function<std::int64_t(const char* name)> read_mail_status_time;
};

extern DaemonHooks g_daemon_hooks;

// Installs the hooks of the parts that are built. The program calls it once,
// first thing; each part adds its own line there.
void install_daemon_hooks();
