#include "log_mask.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

std::mutex g_secrets_lock;
std::vector<std::string> g_secrets;

bool StartsWithNoCase(std::string_view text, std::size_t at, std::string_view word) {
    if (text.size() - at < word.size())
        return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        char c = text[at + i];
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (c != word[i])
            return false;
    }
    return true;
}

bool EndsValue(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"';
}

// Replaces the value of every QZPASS= argument: up to the next blank, line end
// or quote, or, when the value itself is quoted, up to its closing quote.
std::string MaskPasswordArguments(std::string_view text) {
    static constexpr std::string_view kWord = "QZPASS=";
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        bool at_argument = (i == 0 || EndsValue(text[i - 1])) && StartsWithNoCase(text, i, kWord);
        if (!at_argument) {
            out += text[i++];
            continue;
        }
        out.append(text.substr(i, kWord.size()));
        i += kWord.size();
        std::size_t end = i;
        if (end < text.size() && text[end] == '"') {
            std::size_t close = text.find('"', end + 1);
            out += '"';
            i = end + 1;
            end = close == std::string_view::npos ? text.size() : close;
        } else {
            while (end < text.size() && !EndsValue(text[end]))
                ++end;
        }
        if (end > i)
            out += "***";
        i = end;
    }
    return out;
}

} // namespace

std::string mask_secrets(std::string_view message) {
    std::string out = MaskPasswordArguments(message);
    std::lock_guard<std::mutex> lock(g_secrets_lock);
    for (const std::string& secret : g_secrets) {
        std::size_t pos = 0;
        while ((pos = out.find(secret, pos)) != std::string::npos) {
            out.replace(pos, secret.size(), "***");
            pos += 3;
        }
    }
    return out;
}

void register_log_secret(std::string_view secret) {
    if (secret.empty())
        return;
    std::lock_guard<std::mutex> lock(g_secrets_lock);
    if (std::find(g_secrets.begin(), g_secrets.end(), secret) == g_secrets.end())
        g_secrets.emplace_back(secret);
    // Longer secrets first, so that one that contains another is masked whole.
    std::sort(g_secrets.begin(), g_secrets.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

namespace {

// The user information of a URL ("scheme://user:password@host..."): the
// authority runs from after "://" to the first '/', '?' or '#', and its user
// information ends at its last '@'. Empty when there is none.
std::string_view UrlUserInfo(std::string_view url) {
    const std::size_t scheme_end = url.find("://");
    std::string_view authority =
        scheme_end == std::string_view::npos ? url : url.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    const std::size_t at = authority.rfind('@');
    return at == std::string_view::npos ? std::string_view() : authority.substr(0, at);
}

} // namespace

void register_url_secret(std::string_view url) {
    // The password follows the first ':' of the user information.
    const std::string_view user_info = UrlUserInfo(url);
    const std::size_t colon = user_info.find(':');
    if (colon == std::string_view::npos)
        return;
    register_log_secret(user_info.substr(colon + 1));
}

void register_url_user_info(std::string_view url) {
    register_log_secret(UrlUserInfo(url));
}

void clear_log_secrets() {
    std::lock_guard<std::mutex> lock(g_secrets_lock);
    g_secrets.clear();
}
