/*
 * Reads the company from the query first and falls back to an online id in the path only when that
 * gives nothing above 0.
 */
#include "web_target.h"

#include "daemon_text.h"

WebTarget parse_web_target(std::string_view target) {
    WebTarget parsed;
    // The path: the target less its first character, up to a '?'.
    const std::string_view rest = target.empty() ? target : target.substr(1);
    const std::string_view path = rest.substr(0, rest.find('?'));
    const std::size_t query = target.find('?');
    if (query != target.npos) {
        const std::size_t key = target.find(kCompanyQueryKey, query);
        if (key != target.npos)
            parsed.company = read_decimal(target.substr(key + sizeof kCompanyQueryKey - 1));
    }
    if (parsed.company <= 0 && path.size() >= 2) {
        // Starting at 1 skips the path's own first character: "web/77" finds the slash at 3 and
        // reads 77, "/5" finds none.
        const std::size_t slash = path.find('/', 1);
        if (slash != path.npos)
            parsed.online_id = read_decimal(path.substr(slash + 1));
    }
    return parsed;
}
