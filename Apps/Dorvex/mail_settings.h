// The mail sender's settings: section QZMail of Dorvex.ini, read at start-up
// (read_mail_settings) and read-only while the daemon serves.
#pragma once

#include <cstdint>
#include <string>

struct MailSettings {
    // The SMTP server's URL: smtp:// or smtps://, the host and an optional port.
    std::string server_url;
    // The login "user:password" for the SMTP server, or empty.
    std::string user;
    // The folder that holds Outbox, Sent and Unsent, as written in the settings
    // (Windows form); the set-up adds a separator when it has none.
    std::string base_path;
    // The names of mail files in the Outbox (Windows wildcards, e.g. "*.EML").
    std::string file_filter;
    // Upgrade a plain connection with STARTTLS; verify the server's chain and
    // host name when TLS is used.
    bool start_tls = false;
    bool verify_cert = true;
    bool verify_host = true;
    // Minutes between clean-downs of Sent and Unsent, and the age in minutes
    // (by creation time) from which their files go; at least 1 each.
    std::int32_t cleardown_period = 1440;
    std::int32_t cleardown_age = 44640;
    // 1 or more: a mail file also needs a sender, a subject and a body.
    std::int32_t strict = 0;
};

extern MailSettings g_mail_settings;

// The longest text setting kept, in characters (longer values are cut).
inline constexpr std::uint32_t kMailSettingLength = 1023;

// Reads every setting of [QZMail] from the INI file with its default and clamp:
// ServerUrl, User, BasePath, FileFilter (default empty), StartTLS ("N"),
// VerifyCert and VerifyHost ("Y"; yes when the first character is 'Y' or 'y'),
// CleardownPeriod (1440, at least 1), CleardownAge (44640, at least 1) and
// Strict (0, at least 0). The password of User and any user information of
// ServerUrl are registered as log secrets before anything can print them.
void read_mail_settings(const std::string& ini_path);
