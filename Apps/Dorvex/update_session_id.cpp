#include "update_session_id.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/regex.hpp>
#include <openssl/rand.h>

#include <array>
#include <sstream>
#include <stdexcept>

std::string make_session_id() {
    constexpr unsigned kAlphabetSize = sizeof kSessionIdAlphabet - 1; // 62
    // Random bytes at or above the largest multiple of the alphabet's size are
    // dropped, so that every character is equally likely.
    constexpr unsigned kAccepted = 256 / kAlphabetSize * kAlphabetSize; // 248
    std::string id;
    id.reserve(kSessionIdLength);
    std::array<unsigned char, 64> bytes;
    while (id.size() < kSessionIdLength) {
        if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
            throw std::runtime_error("the random source failed");
        for (const unsigned char byte : bytes) {
            if (byte < kAccepted && id.size() < kSessionIdLength)
                id.push_back(kSessionIdAlphabet[byte % kAlphabetSize]);
        }
    }
    return id;
}

bool session_cookie_matches(std::string_view cookie, const std::string& session_id) {
    if (session_id.empty())
        return false;
    // Boost.Regex matches without recursion, so a long Cookie field cannot
    // exhaust the stack.
    static const boost::regex kSessionCookie("session_id=([a-zA-Z0-9]+)");
    boost::cmatch match;
    if (!boost::regex_search(cookie.data(), cookie.data() + cookie.size(), match, kSessionCookie))
        return false;
    return match.str(1) == session_id;
}

std::string prepare_body(const std::string& session_id) {
    boost::property_tree::ptree tree;
    tree.put("session_id", session_id);
    tree.put("arch", "32-bit");
    tree.put("os", "win32");
    std::ostringstream out;
    boost::property_tree::write_json(out, tree, false); // compact, ends with a line feed
    return out.str();
}
