/*
 * Matches with two positions and one remembered '*' instead of recursion, and tries the ".*" rule
 * only when the plain match has failed.
 */
#include "platform/wildcard.h"

#include "platform/text_case.h"

namespace platform {

namespace {

bool match_plain(std::string_view pattern, std::string_view name) {
    // star is the place of the last '*' met, and resume is where in the name the text after it is
    // being tried.
    std::size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (p < pattern.size() &&
                   (pattern[p] == '?' || ascii_upper(pattern[p]) == ascii_upper(name[n]))) {
            ++p;
            ++n;
        } else if (star != std::string_view::npos) {
            // Let the last '*' take one more character and try again.
            p = star + 1;
            // With "*.rqx" and "x.y.RQX", the dot at 1 fits but 'r' fails on 'y', so the search
            // resumes at 2.
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

} // namespace

bool wildcard_match(std::string_view pattern, std::string_view name) {
    if (match_plain(pattern, name))
        return true;
    if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == ".*")
        return name.find('.') == std::string_view::npos &&
               match_plain(pattern.substr(0, pattern.size() - 2), name);
    return false;
}

} // namespace platform
