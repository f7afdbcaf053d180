// What the target of a web request says about the company it is for: a
// company number in the query, or an online id in the path.
//
//   /web?qzco=3          company 3 ("qzco=" anywhere after the '?', exact case)
//   /web/123456          online id 123456 (the text after the first '/' that
//                        follows the path's first character)
//   /web/77?qzco=0       a company not above 0 is ignored: online id 77
//
// Numbers are read like atoi (read_decimal): blanks and a sign before the
// digits, the first other character ends them, none give 0, and one too large
// for int is read saturated.
#pragma once

#include <string_view>

inline constexpr char kCompanyQueryKey[] = "qzco=";

struct WebTarget {
    // The company from the query key, 0 without one.
    int company = 0;
    // The online id from the path when the query named no company above 0;
    // 0 without one (0 is no online id).
    int online_id = 0;
};

WebTarget parse_web_target(std::string_view target);
