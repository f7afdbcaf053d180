// What the update check tells the update service about this installation: the
// company folder found in the request folder, and the check document built
// from the facts the check gathers.
//
// The document is ISO-8859-1 text with CR LF line ends:
//
//   <?xml version="1.0" encoding="iso-8859-1"?>
//   <updates version="6" company=".." path=".." client=".." user=".." pass="..">
//   <update-check user=".." password=".." file="Dorvex.exe" hash="..">
//   <qzmail status=".." server-url=".." sent=".." unsent=".." failed=".."/>
//   <log> ... </log>                      (the recent event log, when there is one)
//   </update-check>
//   </updates>                            (no line end after the last)
//
// Every attribute value is written with attribute escaping, so a path,
// name or credential holding a quote, '&' or '<' keeps the document
// well-formed. The qzmail element carries server-url only from mail state 2
// on, and sent, unsent and failed from state 1 on, each only when above 0.
#pragma once

#include <cstdint>
#include <string>

// The company folder of a request folder: the company number follows the
// last "voze" (any case), and the folder ends at the first '\' or '/' after
// it. The system file is that folder, the separator found, then
// "QZLD001.VQD".
struct CompanyFolder {
    enum Failure { kFound, kNoFolder, kNoNumber, kNoPath };
    Failure failure = kFound;
    int company = 0;
    std::string path; // without the separator
    std::string system_file;
};
CompanyFolder find_company_folder(const std::string& request_folder);

// The facts the check document reports.
struct UpdateCheckFacts {
    int company = 0;
    std::string company_path;
    std::string computer;
    std::string user;
    int online_id = 0;
    std::string credential; // up to its first zero byte
    std::string program_hash;
    int mail_state = 0;
    std::string mail_server_url;
    std::int64_t mail_sent = 0;
    std::int64_t mail_unsent = 0;
    std::int64_t mail_failed = 0;
    std::string event_log; // the log block, or empty
};

// What the pass attribute names: the product and its version.
std::string update_check_pass();

std::string update_check_document(const UpdateCheckFacts& facts);
