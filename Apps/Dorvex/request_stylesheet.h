// The request style sheet (XslScriptPath), compiled once and kept while its
// file stays the same: every request asks for it, and the file is read and
// compiled again only when its identity, size or times have changed since, so
// that a changed file still takes effect with the next request. A file that
// cannot be read or compiled logs its message and is tried again by the next
// request; nothing of a failed load is kept.
//
// Each instance of the XML libraries (xml_instances.h) keeps a style sheet of
// its own, compiled from the same file.
#pragma once

#include "xml_instances.h"

#include <libxslt/xsltInternals.h>

#include <sys/types.h>

#include <ctime>
#include <memory>
#include <string>

// What tells one version of the file from the next.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    bool operator==(const FileStamp& o) const;
};

// The file XslScriptPath names as it is now: its native path, and its stamp
// when it is found. Every request looks, before it holds an instance of the
// XML libraries, so that the look need not wait for the others' work.
struct StylesheetFile {
    std::string native;
    bool found = false;
    FileStamp stamp;
};
StylesheetFile look_at_stylesheet_file();

// A compiled style sheet, shared by the requests that use it: it stays alive
// while a request holds it, also after the file changed.
using RequestStylesheet = std::shared_ptr<xsltStylesheet>;

// The compiled style sheet of the file XslScriptPath names. Null after logging
// "Could not load transformation script ..." or "Could not parse
// transformation script ..." (with the library's last error when it holds
// one). The first form is the linked instance's, for the file as it is now;
// the second is the instance's, for the file as a look at it found it.
RequestStylesheet request_stylesheet();
RequestStylesheet request_stylesheet(CXmlInstance& instance, const StylesheetFile& file);

// Lets the kept style sheets go (each is freed when its last user is done). The
// daemon calls this before it cleans up the XML library.
void release_request_stylesheet();
