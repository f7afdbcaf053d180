// The update server's session id: making a new one, checking a request's
// Cookie field against the current one, and the /prepare reply body that
// hands it to the installer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The characters of a session id.
inline constexpr char kSessionIdAlphabet[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";
inline constexpr std::size_t kSessionIdLength = 32;

// A new session id: 32 characters drawn uniformly from the alphabet with the
// cryptographic random source. Throws std::runtime_error when that source
// fails.
std::string make_session_id();

// True when the Cookie field value carries the session id: the first
// "session_id=" followed by letters and digits anywhere in the text (other
// cookies may come before or after it) holds exactly this id. Always false
// while the id is empty (before the first /prepare).
bool session_cookie_matches(std::string_view cookie, const std::string& session_id);

// The /prepare body: {"session_id":"<id>","arch":"32-bit","os":"win32"} and a
// line feed, without blanks between the tokens.
std::string prepare_body(const std::string& session_id);
