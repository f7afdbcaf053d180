#include "daemon_config.h"

#include "daemon_core.h"
#include "daemon_database.h"
#include "event_log.h"
#include "log_mask.h"
#include "request_stylesheet.h"
#include "platform/native_path.h"
#include "platform/profile.h"

#include <cstdlib>
#include <cstring>
#include <libexslt/exslt.h>
#include <libxml/globals.h>
#include <libxml/parser.h>

std::string g_request_folder;
std::string g_runtime_command;
bool g_forward_mode = false;
int g_default_company = 0;
std::int32_t g_min_sessions = 2;
std::int32_t g_max_sessions = 5;
std::int32_t g_idle_sessions = 1;
std::uint32_t g_idle_timeout = 300;
std::uint32_t g_max_age = 1440;
std::int32_t g_port = 2293;
std::uint32_t g_timeout = 15;
int g_inet_timeout = 0;
std::string g_xsl_script_path;
std::array<std::uint8_t, 16> g_crypt_key{};
int g_crypt_key_length = 0;
std::int32_t g_cleardown_period = 360;
std::int32_t g_cleardown_age = 10080;
std::string g_update_url;
std::int32_t g_check_period = 1440;
std::unique_ptr<platform::ManualResetEvent> g_wake_event;
std::recursive_mutex g_pool_lock;
std::vector<CDaemonSlot*> g_daemon_slots;
ConfigurationHooks g_configuration_hooks;

namespace {

// Guards the wake event's creation and closing against signalling threads.
std::mutex g_wake_event_lock;

constexpr std::uint32_t kTextBuffer = 1024;

int DigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The value of QZPASS= in a runtime command line (up to the next blank or quote).
std::string_view RuntimePassword(std::string_view command) {
    for (std::size_t pos = command.find("QZPASS="); pos != std::string_view::npos;
         pos = command.find("QZPASS=", pos + 1)) {
        if (pos != 0 && command[pos - 1] != ' ' && command[pos - 1] != '\t' &&
            command[pos - 1] != '"')
            continue;
        std::size_t start = pos + 7;
        if (start < command.size() && command[start] == '"') {
            std::size_t close = command.find('"', start + 1);
            return command.substr(start + 1, close == std::string_view::npos
                                                 ? std::string_view::npos
                                                 : close - start - 1);
        }
        std::size_t end = command.find_first_of(" \t\"", start);
        return command.substr(start, end == std::string_view::npos ? end : end - start);
    }
    return {};
}

} // namespace

std::uint32_t idle_timeout_ms() {
    std::uint64_t ms = static_cast<std::uint64_t>(g_idle_timeout) * 1000;
    return ms > kMaxWaitMs ? kMaxWaitMs : static_cast<std::uint32_t>(ms);
}

std::string native_setting_path(const std::string& path) {
    return platform::native_path(path).value_or(path);
}

std::string native_setting_folder(const std::string& folder) {
    std::string native = native_setting_path(folder);
    if (!native.empty() && native.back() != '/')
        native += '/';
    return native;
}

int derive_crypt_key(std::string_view text, std::array<std::uint8_t, 16>& key) {
    std::size_t n = text.size() / 2;
    if (n > key.size())
        n = key.size();
    for (std::size_t i = 0; i < n; ++i) {
        int value = 16 * DigitValue(text[2 * i]) + DigitValue(text[2 * i + 1]);
        key[i] = static_cast<std::uint8_t>(value & 0xFF);
    }
    return static_cast<int>(n);
}

bool crypt_key_is_malformed(std::string_view text) {
    if (text.empty())
        return false;
    if (text.size() % 2 != 0 || text.size() > 32)
        return true;
    for (char c : text)
        if (DigitValue(c) < 0)
            return true;
    return false;
}

void signal_wake_event() {
    std::lock_guard<std::mutex> lock(g_wake_event_lock);
    if (g_wake_event)
        g_wake_event->Set();
}

void release_configuration() {
    release_request_stylesheet();
    {
        std::lock_guard<std::recursive_mutex> lock(g_pool_lock);
        g_daemon_slots.clear();
        g_daemon_slots.shrink_to_fit();
    }
    std::lock_guard<std::mutex> lock(g_wake_event_lock);
    g_wake_event.reset();
}

void CDaemonCore::load_configuration(const std::string& ini_path) {
    const std::string& ini = ini_path;

    // 1. XML library globals for the local style sheets (documents from outside
    // are parsed with explicit options). The thread defaults carry them to the
    // worker threads.
    xmlSubstituteEntitiesDefault(1);
    xmlLoadExtDtdDefaultValue = 1;
    xmlThrDefSubstituteEntitiesDefaultValue(1);
    xmlThrDefLoadExtDtdDefaultValue(1);
    exsltRegisterAll();

    // 2. The request folder, with a separator at its end.
    g_request_folder =
        platform::ProfileString("Merovane", "BrowserPath", kDefaultBrowserPath, kTextBuffer, ini);
    if (!g_request_folder.empty() && std::strchr("\\:/", g_request_folder.back()) == nullptr)
        g_request_folder += '\\';

    // 3. The runtime command line, or the URL requests are forwarded to.
    g_runtime_command = platform::ProfileString("Merovane", "MerovanePath", "", kTextBuffer, ini);
    register_log_secret(RuntimePassword(g_runtime_command));
    g_forward_mode =
        g_runtime_command.rfind("http://", 0) == 0 || g_runtime_command.rfind("https://", 0) == 0;
    if (g_forward_mode)
        register_url_secret(g_runtime_command);
    g_default_company = 0;
    if (!g_forward_mode) {
        std::size_t voze = g_runtime_command.find(" VOZE=");
        if (voze != std::string::npos)
            g_default_company =
                static_cast<int>(std::strtol(g_runtime_command.c_str() + voze + 6, nullptr, 10));
    }

    // 4. Pool sizes; each clamp uses the values clamped before it.
    g_min_sessions = platform::GetProfileInt("Merovane", "MinSessions", 2, ini);
    if (g_min_sessions < 0)
        g_min_sessions = 0;
    else if (g_min_sessions > 16)
        g_min_sessions = 16;
    g_max_sessions = platform::GetProfileInt("Merovane", "MaxSessions", 5, ini);
    if (g_max_sessions < g_min_sessions)
        g_max_sessions = g_min_sessions;
    else if (g_max_sessions > 16)
        g_max_sessions = 16;
    g_idle_sessions = platform::GetProfileInt("Merovane", "IdleSessions", 1, ini);
    if (g_idle_sessions < 0)
        g_idle_sessions = 0;
    else if (g_idle_sessions > g_max_sessions)
        g_idle_sessions = g_max_sessions;
    g_idle_timeout =
        static_cast<std::uint32_t>(platform::GetProfileInt("Merovane", "IdleTimeout", 300, ini));
    if (g_idle_timeout < 30)
        g_idle_timeout = 30;
    g_max_age =
        static_cast<std::uint32_t>(platform::GetProfileInt("Merovane", "MaxAge", 1440, ini));
    if (g_max_age < 30)
        g_max_age = 30;

    // 5. Port, Timeout and the HTTP client's timeout (0 when Timeout x 2000 ms
    // does not fit a signed 32-bit number).
    g_port = platform::GetProfileInt("Server", "Port", 2293, ini);
    g_timeout = static_cast<std::uint32_t>(platform::GetProfileInt("Server", "Timeout", 15, ini));
    if (g_timeout < 1)
        g_timeout = 1;
    const std::uint64_t inet = static_cast<std::uint64_t>(g_timeout) * 2000;
    g_inet_timeout = inet <= 0x7FFFFFFF ? static_cast<int>(inet) : 0;

    // 6. The request style sheet.
    g_xsl_script_path = platform::ProfileString("Merovane", "XslScriptPath", kDefaultXslScriptPath,
                                                kTextBuffer, ini);

    // 7. The key of encrypted requests (read once per process: bytes beyond the
    // setting's pairs are zero).
    const std::string crypt_text = platform::ProfileString("Web", "CryptKey", "", kTextBuffer, ini);
    register_log_secret(crypt_text);
    g_crypt_key.fill(0);
    g_crypt_key_length = derive_crypt_key(crypt_text, g_crypt_key);

    // 8. The database and its first tables.
    open_daemon_database(g_timeout);

    // Logged once the database is open, so that the warning is stored too.
    if (crypt_key_is_malformed(crypt_text))
        log_message(kEventWarning,
                    "[Web] CryptKey is not an even number of up to 32 hexadecimal digits; the "
                    "key is derived from it as it stands");

    // 9. With a database: the request store's settings and table, then the
    // FATAL-mode check. Without a database the defaults stand.
    g_cleardown_period = 360;
    g_cleardown_age = 10080;
    if (g_database != nullptr) {
        g_cleardown_period = platform::GetProfileInt("RequestCache", "CleardownPeriod", 360, ini);
        if (g_cleardown_period < 1)
            g_cleardown_period = 1;
        g_cleardown_age = platform::GetProfileInt("RequestCache", "CleardownAge", 10080, ini);
        if (g_cleardown_age < 1)
            g_cleardown_age = 1;
        create_request_store();
        if (g_configuration_hooks.check_fatal_mode)
            g_configuration_hooks.check_fatal_mode();
    }

    // 10. The mail sender's configuration.
    if (g_configuration_hooks.init_mail_sender)
        g_configuration_hooks.init_mail_sender(ini);

    // 11. The update check.
    g_update_url =
        platform::ProfileString("UpdateCheck", "UpdateUrl", kDefaultUpdateUrl, kTextBuffer, ini);
    register_url_secret(g_update_url);
    g_check_period = platform::GetProfileInt("UpdateCheck", "CheckPeriod", 1440, ini);
    if (g_check_period < 0)
        g_check_period = 0;

    // 12. The wake event and the runtime-process slots.
    {
        std::lock_guard<std::mutex> event_lock(g_wake_event_lock);
        g_wake_event = std::make_unique<platform::ManualResetEvent>();
    }
    std::lock_guard<std::recursive_mutex> lock(g_pool_lock);
    g_daemon_slots.assign(static_cast<std::size_t>(g_max_sessions), nullptr);
}
