// The daemon's process-wide settings from Dorvex.ini, filled by
// CDaemonCore::load_configuration before any other thread starts and read-only
// afterwards (except the wake event, the pool lock and the slots).
#pragma once

#include "platform/manual_reset_event.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class CDaemonSlot;

// [Merovane] BrowserPath with a separator added: the request folder.
extern std::string g_request_folder;
// [Merovane] MerovanePath: the runtime command-line template, or the forward URL.
extern std::string g_runtime_command;
// True when MerovanePath begins with "http://" or "https://": requests are
// forwarded and no hub connection is made. The service object's forward-mode
// flag takes this value.
extern bool g_forward_mode;
// The number after " VOZE=" in the runtime command line, else 0.
extern int g_default_company;

// Pool sizes (signed compares).
extern std::int32_t g_min_sessions;  // [Merovane] MinSessions, 0..16
extern std::int32_t g_max_sessions;  // [Merovane] MaxSessions, MinSessions..16
extern std::int32_t g_idle_sessions; // [Merovane] IdleSessions, 0..MaxSessions
// [Merovane] IdleTimeout in seconds and MaxAge in minutes, at least 30 each
// (unsigned compares: a negative entry reads as a large number).
extern std::uint32_t g_idle_timeout;
extern std::uint32_t g_max_age;
// [Server] Port as read (the listener keeps its low 16 bits).
extern std::int32_t g_port;
// [Server] Timeout in seconds, at least 1 (unsigned compare).
extern std::uint32_t g_timeout;
// The HTTP client's timeout in milliseconds (Timeout x 2000), 0 when that does
// not fit a signed 32-bit number (the client then uses its own default).
extern int g_inet_timeout;
// [Merovane] XslScriptPath: the request style sheet.
extern std::string g_xsl_script_path;
// The AES-128 key of encrypted requests from [Web] CryptKey, and the number of
// key bytes the setting gave (0: no key configured).
extern std::array<std::uint8_t, 16> g_crypt_key;
extern int g_crypt_key_length;
// [RequestCache] CleardownPeriod and CleardownAge in minutes, at least 1; read
// only when the database is open.
extern std::int32_t g_cleardown_period;
extern std::int32_t g_cleardown_age;
// [UpdateCheck] UpdateUrl and CheckPeriod (minutes, 0: no periodic check).
extern std::string g_update_url;
extern std::int32_t g_check_period;

// The wake event of the request-folder loop (manual reset, created not
// signalled); null before load_configuration and after release_configuration.
// Threads other than the main thread signal it through signal_wake_event.
extern std::unique_ptr<platform::ManualResetEvent> g_wake_event;

// Signals the wake event when it exists. Safe from any thread at any time: the
// event is created and closed under the same lock.
void signal_wake_event();
// The lock of the runtime-process pool (re-entrant, like a critical section).
extern std::recursive_mutex g_pool_lock;
// The runtime-process slots: MaxSessions entries, all null until the pool
// starts processes.
extern std::vector<CDaemonSlot*> g_daemon_slots;

// Defaults of the site settings.
inline constexpr char kDefaultBrowserPath[] = "..\\VOZe1\\Browser";
inline constexpr char kDefaultXslScriptPath[] = "..\\QZProgs\\QZPKV01A.XSL";
inline constexpr char kDefaultUpdateUrl[] = "https://updates.veltrane.example/updates.php";
inline constexpr char kDefaultHubHost[] = "hub.ostrel.example";

// The longest wait in milliseconds that the daemon derives from a setting.
inline constexpr std::uint32_t kMaxWaitMs = 0x7FFFFFFF;

// IdleTimeout in milliseconds, computed without overflow and capped at
// kMaxWaitMs: the wait time of the request-folder loop and the idle time of a
// runtime process.
std::uint32_t idle_timeout_ms();

// The Linux form of a path from Dorvex.ini (a file, a folder or a program):
// separators and drive letters through platform::native_path, names matched
// ignoring case where the path as written does not exist. A drive that maps
// nowhere leaves the path as written (opening it then fails).
std::string native_setting_path(const std::string& path);
// The same for a folder, ending in '/' so that a file name can follow (empty:
// the current folder).
std::string native_setting_folder(const std::string& folder);

// Derives the key bytes from a CryptKey text: pairs of hexadecimal digits, at
// most 16; a character that is not a hexadecimal digit counts as -1 and each
// byte is (16 x high + low) modulo 256; a trailing odd digit and everything
// after the 32nd character are ignored. Bytes beyond the pairs are left as they
// are. Returns the number of bytes set.
int derive_crypt_key(std::string_view text, std::array<std::uint8_t, 16>& key);

// Whether a CryptKey text is not made of whole pairs of hexadecimal digits, at
// most 32 digits (it is still used as derive_crypt_key derives it).
bool crypt_key_is_malformed(std::string_view text);

// Start-up steps that belong to later parts of the daemon (the FATAL-mode check
// and the mail sender's configuration). Empty hooks are skipped.
struct ConfigurationHooks {
    std::function<void()> check_fatal_mode;
    std::function<void(const std::string& ini_path)> init_mail_sender;
};
extern ConfigurationHooks g_configuration_hooks;

// Frees the slot array, lets the kept request style sheet go and closes the
// wake event (the end of every run).
void release_configuration();
