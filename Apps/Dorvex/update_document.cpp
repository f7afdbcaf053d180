/*
 * Splits a request folder into company number, folder path and system file, and turns gathered
 * facts into the XML text of the update check. The document grows in one string from top to
 * bottom, so an attribute must be appended while its element's start tag is still open. A folder
 * that does not parse is reported through the failure field, not by an exception.
 */
#include "update_document.h"

#include "daemon_text.h"
#include "dorvex.h"
#include "system_file.h"

namespace {

// The leading space lets a call follow an element name or another attribute directly. Only the
// value is escaped; the name goes out as given.
void append_attribute(std::string& out, const char* name, std::string_view value) {
    out += ' ';
    out += name;
    out += "=\"";
    append_xml_attribute_escaped(out, value);
    out += '"';
}

} // namespace

CompanyFolder find_company_folder(const std::string& request_folder) {
    CompanyFolder found;
    const std::size_t at = find_last_voze(request_folder);
    if (at == std::string::npos) {
        found.failure = CompanyFolder::kNoFolder;
        return found;
    }
    const std::size_t number = at + 4;
    found.company = read_decimal(std::string_view(request_folder).substr(number));
    // Tested before the separator, so "voze0" with no slash gives kNoNumber, not kNoPath.
    if (found.company < 1) {
        found.failure = CompanyFolder::kNoNumber;
        return found;
    }
    const std::size_t separator = request_folder.find_first_of("\\/", number);
    if (separator == std::string::npos) {
        found.failure = CompanyFolder::kNoPath;
        return found;
    }
    found.path = request_folder.substr(0, separator);
    // For "D:\voze12\in", at is 3, number 7 and separator 9: the company is 12, path is
    // "D:\voze12", and the system file keeps the backslash.
    found.system_file = request_folder.substr(0, separator + 1) + kSystemFileName;
    return found;
}

std::string update_check_pass() {
    return std::string(kDorvexDisplayName) + " " + kDorvexVersion;
}

std::string update_check_document(const UpdateCheckFacts& facts) {
    std::string doc = "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>\r\n<updates";
    append_attribute(doc, "version", "6");
    append_attribute(doc, "company", std::to_string(facts.company));
    append_attribute(doc, "path", facts.company_path);
    append_attribute(doc, "client", facts.computer);
    append_attribute(doc, "user", facts.user);
    append_attribute(doc, "pass", update_check_pass());
    doc += ">\r\n<update-check";
    append_attribute(doc, "user", std::to_string(facts.online_id));
    append_attribute(doc, "password", facts.credential);
    append_attribute(doc, "file", "Dorvex.exe");
    append_attribute(doc, "hash", facts.program_hash);
    doc += ">\r\n<qzmail";
    append_attribute(doc, "status", std::to_string(facts.mail_state));
    if (facts.mail_state >= 2)
        append_attribute(doc, "server-url", facts.mail_server_url);
    // State 1 with sent 5 and the other times 0 gives status="1" sent="5" and no server-url.
    if (facts.mail_state >= 1) {
        const std::pair<const char*, std::int64_t> times[] = {{"sent", facts.mail_sent},
                                                              {"unsent", facts.mail_unsent},
                                                              {"failed", facts.mail_failed}};
        for (const auto& [name, time] : times) {
            if (time > 0)
                append_attribute(doc, name, std::to_string(time));
        }
    }
    doc += "/>\r\n";
    // Inserted unescaped because it is markup, so it must arrive well-formed and with its own line
    // end.
    doc += facts.event_log;
    doc += "</update-check>\r\n</updates>";
    return doc;
}
