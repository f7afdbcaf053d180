/*
 * Builds the address and XML documents for posts to the local daemon and sends the single-request
 * kind. RequestHead leaves the root's start tag open, so each builder must close it, after adding
 * any attributes.
 */
#include "one_shot_post.h"

#include "daemon_config.h"
#include "daemon_post.h"
#include "daemon_text.h"

#include <string_view>

namespace {

// The declaration and the open start tag of the root that both posts share.
std::string RequestHead() {
    return "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>\r\n"
           "<request xmlns=\"urn:skarvel\" version=\"1.3\" discard-response=\"Y\"";
}

} // namespace

std::string local_post_url(std::int32_t port, int company) {
    std::string url = "http://localhost:" + std::to_string(port) + "/raw";
    // Zero or a negative company leaves the query out.
    if (company > 0)
        url += "?qzco=" + std::to_string(company);
    return url;
}

std::string runtime_command_request(const std::string& command) {
    std::string text = RequestHead() + "><cmd>";
    append_xml_escaped(text, command);
    text += "</cmd></request>\r\n";
    return text;
}

std::string single_request_document(const std::string& name, const char* priority) {
    std::string text = RequestHead();
    // A null priority leaves the attribute out, while an empty string still writes priority="".
    if (priority != nullptr) {
        // An attribute value: a quote in it cannot end the value.
        std::string_view value = priority;
        // Only one blank goes: " 5" becomes "5", but two blanks before the 5 leave one.
        if (!value.empty() && value.front() == ' ')
            value.remove_prefix(1);
        text += " priority=\"";
        append_xml_attribute_escaped(text, value);
        text += '"';
    }
    text += "><";
    append_xml_escaped(text, name);
    text += "><dummy/></";
    append_xml_escaped(text, name);
    text += "></request>\r\n";
    return text;
}

bool run_single_command(int company, const char* name, const char* priority) {
    post_to_daemon(local_post_url(g_port, company), single_request_document(name, priority),
                   nullptr);
    // The result says nothing about whether the post succeeded.
    return true;
}
