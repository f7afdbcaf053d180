/*
 * Fills the shared g_mail_settings from one INI section through three small readers: text, yes/no
 * and numbers with a lower bound. Values that may carry credentials are registered with the log
 * masking directly after they are read.
 */
#include "mail_settings.h"

#include "log_mask.h"
#include "platform/profile.h"

MailSettings g_mail_settings;

namespace {

constexpr char kSection[] = "QZMail";

std::string Text(const char* key, const char* default_value, const std::string& ini) {
    return platform::ProfileString(kSection, key, default_value, kMailSettingLength + 1, ini);
}

bool YesNo(const char* key, const char* default_value, const std::string& ini) {
    const std::string value = Text(key, default_value, ini);
    // A value such as "1" or "true" counts as no, even for a key whose default is "Y".
    return !value.empty() && (value[0] == 'Y' || value[0] == 'y');
}

std::int32_t AtLeast(const char* key, std::int32_t default_value, std::int32_t least,
                     const std::string& ini) {
    const std::int32_t value = platform::GetProfileInt(kSection, key, default_value, ini);
    return value < least ? least : value;
}

} // namespace

void read_mail_settings(const std::string& ini_path) {
    MailSettings& s = g_mail_settings;
    s.server_url = Text("ServerUrl", "", ini_path);
    register_url_user_info(s.server_url);
    s.user = Text("User", "", ini_path);
    // The password is everything after the first colon: "joe:a:b" registers "a:b", and a user
    // without a colon registers nothing.
    const std::size_t colon = s.user.find(':');
    if (colon != std::string::npos)
        register_log_secret(std::string_view(s.user).substr(colon + 1));
    s.base_path = Text("BasePath", "", ini_path);
    s.file_filter = Text("FileFilter", "", ini_path);
    s.start_tls = YesNo("StartTLS", "N", ini_path);
    s.verify_cert = YesNo("VerifyCert", "Y", ini_path);
    s.verify_host = YesNo("VerifyHost", "Y", ini_path);
    s.cleardown_period = AtLeast("CleardownPeriod", 1440, 1, ini_path);
    s.cleardown_age = AtLeast("CleardownAge", 44640, 1, ini_path);
    s.strict = AtLeast("Strict", 0, 0, ini_path);
}
