#include "daemon_hooks.h"

#include "daemon_config.h"
#include "daemon_pool.h"
#include "daemon_post.h"
#include "mail_sender.h"
#include "one_shot_post.h"
#include "dorvex.h"
#include "request_folder.h"
#include "timed_work.h"
#include "update_server.h"

DaemonHooks g_daemon_hooks;

void install_daemon_hooks() {
    g_daemon_hooks.maintain_daemon_pool = maintain_daemon_pool;
    g_daemon_hooks.stop_all_daemon_processes = stop_all_daemon_processes;
    g_daemon_hooks.run_single_command = run_single_command;
    g_daemon_hooks.post_to_daemon = post_to_daemon;
    g_daemon_hooks.load_online_ids = [](CDorvex& service, const std::string& company_root) {
        service.online_ids().set_folder(company_root);
        service.online_ids().load_online_ids();
    };
    g_daemon_hooks.scan_request_folder = scan_request_folder;
    g_daemon_hooks.run_timed_work = run_timed_work;
    g_configuration_hooks.init_mail_sender = init_mail_sender;
    g_daemon_hooks.close_mail_sender = close_mail_sender;
    g_daemon_hooks.start_update_server = start_update_server;
}
