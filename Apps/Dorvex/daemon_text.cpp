#include "daemon_text.h"

void append_xml_escaped(std::string& out, std::string_view text) {
    if (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += c;
        }
    }
}

void append_xml_attribute_escaped(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        case '\t':
            out += "&#9;";
            break;
        case '\n':
            out += "&#10;";
            break;
        case '\r':
            out += "&#13;";
            break;
        default:
            out += c;
        }
    }
}

std::size_t split_path(std::string_view path, std::size_t* name, std::size_t* extension) {
    const std::size_t sep = path.find_last_of(":/\\");
    std::size_t folder = 0;
    std::size_t start = 0;
    if (sep != std::string_view::npos) {
        start = sep + 1;
        if (path[sep] == ':') {
            folder = sep + 1;
        } else {
            folder = sep;
            while (folder > 0 && (path[folder - 1] == '/' || path[folder - 1] == '\\'))
                --folder;
        }
    }
    if (name)
        *name = start;
    if (extension) {
        const std::size_t dot = path.find_last_of('.');
        *extension = dot != std::string_view::npos && dot >= start ? dot : path.size();
    }
    return folder;
}
