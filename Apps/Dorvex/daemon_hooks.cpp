#include "daemon_hooks.h"

#include "daemon_pool.h"
#include "daemon_post.h"
#include "http_listener.h"
#include "one_shot_post.h"
#include "dorvex.h"
#include "tls_context.h"
#include "websocket_session.h"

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
    g_daemon_hooks.create_tls_context = create_tls_context;
    g_daemon_hooks.start_hub_connection = [](boost::asio::io_context& network,
                                             boost::asio::ssl::context* tls, CDorvex& service,
                                             const std::string& host, const std::string& port) {
        if (tls)
            start_hub_connection(network, *tls, service, host, port);
    };
    g_daemon_hooks.start_listener = [](boost::asio::io_context& network,
                                       boost::asio::ssl::context* tls, CDorvex& service,
                                       const std::string& address, std::uint16_t port) {
        start_listener(network, tls, service, address, port);
    };
}
