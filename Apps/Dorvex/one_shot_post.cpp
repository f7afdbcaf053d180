#include "one_shot_post.h"

#include "daemon_text.h"

std::string local_post_url(std::int32_t port, int company) {
    std::string url = "http://localhost:" + std::to_string(port) + "/raw";
    if (company > 0)
        url += "?qzco=" + std::to_string(company);
    return url;
}

std::string runtime_command_request(const std::string& command) {
    std::string text = "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>\r\n"
                       "<request xmlns=\"urn:skarvel\" version=\"1.3\" discard-response=\"Y\">"
                       "<cmd>";
    append_xml_escaped(text, command);
    text += "</cmd></request>\r\n";
    return text;
}
