/*
 * Connects the daemon's start-up, main loop and shutdown to the code that does their work, by
 * storing callables in process-wide hook tables; nothing is started here. Functions that already
 * fit a hook are assigned directly, and lambdas adapt the others or read a global when called.
 * load_configuration silently skips empty hooks, so installation has to come before it.
 */
#include "daemon_hooks.h"

#include "daemon_config.h"
#include "daemon_pool.h"
#include "daemon_post.h"
#include "http_listener.h"
#include "mail_sender.h"
#include "mail_settings.h"
#include "mail_status.h"
#include "mail_submit.h"
#include "old_mailer.h"
#include "one_shot_post.h"
#include "dorvex.h"
#include "request_folder.h"
#include "request_store.h"
#include "service_replace.h"
#include "timed_work.h"
#include "tls_context.h"
#include "update_check.h"
#include "update_server.h"
#include "websocket_session.h"

DaemonHooks g_daemon_hooks;

void install_daemon_hooks() {
    g_daemon_hooks.maintain_daemon_pool = maintain_daemon_pool;
    g_daemon_hooks.stop_all_daemon_processes = stop_all_daemon_processes;
    g_daemon_hooks.run_single_command = run_single_command;
    g_daemon_hooks.post_to_daemon = post_to_daemon;
    g_daemon_hooks.load_online_ids = [](CDorvex& service, const std::string& company_root) {
        // The folder is set first because load_online_ids takes no argument and relies on the
        // table's own.
        service.online_ids().set_folder(company_root);
        service.online_ids().load_online_ids();
    };
    g_daemon_hooks.create_tls_context = create_tls_context;
    g_daemon_hooks.start_hub_connection = [](boost::asio::io_context& network,
                                             boost::asio::ssl::context* tls, CDorvex& service,
                                             const std::string& host, const std::string& port) {
        // The hub connection takes a reference and is not made without a TLS context; the listener
        // below gets the pointer even when it is null.
        if (tls)
            start_hub_connection(network, *tls, service, host, port);
    };
    g_daemon_hooks.start_listener = [](boost::asio::io_context& network,
                                       boost::asio::ssl::context* tls, CDorvex& service,
                                       const std::string& address, std::uint16_t port) {
        start_listener(network, tls, service, address, port);
    };
    g_daemon_hooks.scan_request_folder = scan_request_folder;
    g_daemon_hooks.run_timed_work = run_timed_work;
    g_configuration_hooks.init_mail_sender = init_mail_sender;
    g_daemon_hooks.close_mail_sender = close_mail_sender;
    g_daemon_hooks.mail_sender_state = [] { return g_mail_state.load(); };
    // Reads the globals at call time, so the loop gets the Outbox as configured then, not as it
    // was at installation.
    g_daemon_hooks.mail_outbox = [] {
        return MailOutbox{g_mail_outbox, g_mail_settings.file_filter};
    };
    g_daemon_hooks.poll_mail_sender = [] {
        bool changed = false;
        poll_mail_sender(changed);
        return changed;
    };
    g_daemon_hooks.send_mail_file = send_mail_file;
    g_daemon_hooks.set_mail_active = set_mail_active;
    g_daemon_hooks.mail_server_url = [] { return g_mail_settings.server_url; };
    g_daemon_hooks.last_mail_sent_time = last_mail_sent_time;
    g_daemon_hooks.read_mail_status_time = read_mail_status_time;
    // The braces fill the hooks by position, so this order must match the declaration of
    // g_old_mailer_hooks.
    g_old_mailer_hooks = {migrate_mail_settings, find_last_old_mail, repoint_print_parameters};
    g_daemon_hooks.start_update_server = start_update_server;
    g_daemon_hooks.record_request_guid = record_request_guid;
    g_daemon_hooks.finish_request_guid = finish_request_guid;
    g_configuration_hooks.check_fatal_mode = check_fatal_mode;
    // status is the lambda's own copy; returning it after the call hands the caller the value for
    // the next check.
    g_daemon_hooks.check_for_update = [](int status) {
        check_for_update(status);
        return status;
    };
    // m_pThis is dereferenced only when the hook runs, so the service object must exist by then,
    // not at installation.
    g_daemon_hooks.replace_service_executable = [] {
        return replace_service_executable(*CNTService::m_pThis);
    };
}
