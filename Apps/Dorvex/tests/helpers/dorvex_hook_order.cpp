// The Dorvex program with every hook installed as a recorder: each hook prints
// one line "hook NAME ARGS" on standard output, among the daemon's own lines,
// so that a test sees in which order Run calls the parts behind the hooks.
// The first pass of the request-folder loop stops the service, so a console
// run ends by itself. Environment switches: DORVEX_TEST_TLS_FAILS=1 makes the
// TLS context fail, DORVEX_TEST_UPDATE_THROWS=1 makes the update server throw.
#include "daemon_config.h"
#include "daemon_hooks.h"
#include "dorvex.h"

#include <boost/asio/ssl/context.hpp>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace {

void Print(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::fputs("hook ", stdout);
    std::vfprintf(stdout, format, args);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    va_end(args);
}

bool EnvSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == '1';
}

void InstallRecorders() {
    g_configuration_hooks.check_fatal_mode = [] { Print("check_fatal_mode"); };
    g_configuration_hooks.init_mail_sender = [](const std::string& ini) {
        Print("init_mail_sender %s", ini.c_str());
    };
    DaemonHooks& hooks = g_daemon_hooks;
    hooks.load_online_ids = [](CDorvex&, const std::string& root) {
        Print("load_online_ids %s", root.c_str());
    };
    hooks.run_single_command = [](int company, const char* name, const char* priority) {
        Print("run_single_command %d %s %s", company, name, priority ? priority : "(none)");
        return true;
    };
    hooks.post_to_daemon = [](const std::string& url, const std::string& text, std::string* reply) {
        Print("post_to_daemon %s %s %s", url.c_str(), reply ? "reply" : "no-reply", text.c_str());
        return 200;
    };
    hooks.replace_service_executable = [] {
        Print("replace_service_executable");
        return true;
    };
    hooks.start_update_server = [](boost::asio::io_context&,
                                   const std::string& ini) -> std::shared_ptr<void> {
        Print("start_update_server %s", ini.c_str());
        if (EnvSet("DORVEX_TEST_UPDATE_THROWS"))
            throw std::runtime_error("no update server");
        return std::make_shared<int>(0);
    };
    hooks.create_tls_context =
        [](const std::string& ini) -> std::shared_ptr<boost::asio::ssl::context> {
        Print("create_tls_context %s", ini.c_str());
        if (EnvSet("DORVEX_TEST_TLS_FAILS"))
            return nullptr;
        return std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    };
    hooks.start_hub_connection = [](boost::asio::io_context&, boost::asio::ssl::context* tls,
                                    CDorvex&, const std::string& host, const std::string& port) {
        Print("start_hub_connection %s %s %s", host.c_str(), port.c_str(), tls ? "tls" : "no-tls");
    };
    hooks.start_listener = [](boost::asio::io_context&, boost::asio::ssl::context* tls, CDorvex&,
                              const std::string& address, std::uint16_t port) {
        Print("start_listener %s %u %s", address.c_str(), port, tls ? "tls" : "no-tls");
    };
    hooks.maintain_daemon_pool = [] { Print("maintain_daemon_pool"); };
    hooks.stop_all_daemon_processes = [] { Print("stop_all_daemon_processes"); };
    hooks.scan_request_folder = [](RequestFolderPass& pass) {
        Print("scan_request_folder first=%d wait=%u", pass.first_pass, pass.wait_ms);
        pass.first_pass = false;
    };
    hooks.run_timed_work = [](RequestFolderPass&) {
        Print("run_timed_work");
        g_service->Stop();
    };
    hooks.close_mail_sender = [] { Print("close_mail_sender"); };
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    InstallRecorders();
    CDorvex service;
    return service.ProcessCommandLine(argc, argv) ? 0 : 1;
}
