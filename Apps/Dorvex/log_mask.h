// Masking of secrets in log messages: the runtime password of a runtime command
// line (the value after "QZPASS=") and every text registered as a secret are
// replaced by "***" before a message reaches standard output, the event log or
// the stored log.
#pragma once

#include <string>
#include <string_view>

// The message with its secrets masked.
std::string mask_secrets(std::string_view message);

// Registers a text that is never to appear in a log message (a password, a
// key). Empty texts are ignored.
void register_log_secret(std::string_view secret);

// Registers the password of a URL's user information ("scheme://user:password@
// host..."), as it is written in the URL. A URL without a password registers
// nothing.
void register_url_secret(std::string_view url);

// Registers the whole user information of a URL (the user name and, when there
// is one, ':' and the password), as it is written in the URL. A URL without
// user information registers nothing.
void register_url_user_info(std::string_view url);

// Forgets every registered secret (start-up reads the settings again).
void clear_log_secrets();
