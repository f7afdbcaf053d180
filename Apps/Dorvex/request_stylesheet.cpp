#include "request_stylesheet.h"

#include "daemon_config.h"
#include "daemon_request.h"
#include "event_log.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxslt/xsltutils.h>

#include <sys/stat.h>

#include <ctime>
#include <mutex>
#include <string>

namespace {

// A file written within this time of its load may be written again in the
// same tick of the file system's clock with the same size, unseen in its
// times: such a file is loaded again for every request until its modification
// time is older than that (two seconds covers the coarsest clocks).
constexpr std::time_t kSettleSeconds = 2;

// What tells one version of the file from the next.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    bool operator==(const FileStamp& o) const {
        return device == o.device && inode == o.inode && size == o.size &&
               modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
               changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
    }
};

bool read_stamp(const std::string& path, FileStamp& stamp) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return false;
    stamp = {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    return true;
}

struct Kept {
    std::string path; // the native path it was loaded from
    FileStamp stamp;
    bool settled = false; // its times alone tell a later change
    RequestStylesheet sheet;
};

std::mutex g_kept_lock;
Kept g_kept;

// "… with error D/C/L: message" from the library's last error, or nothing.
void log_script_error(const char* what, const std::string& path) {
    const xmlError* err = xmlGetLastError();
    if (err && err->code != 0) {
        std::string message = err->message ? err->message : "";
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
            message.pop_back();
        log_error("Could not %s transformation script %s with error %d/%d/%d: %s", what,
                  path.c_str(), err->domain, err->code, static_cast<int>(err->level),
                  message.c_str());
    } else {
        log_error("Could not %s transformation script %s", what, path.c_str());
    }
}

RequestStylesheet load(const std::string& native) {
    install_xml_loader();
    xmlResetLastError();
    xmlDocPtr style_doc =
        xmlReadFile(native.c_str(), nullptr,
                    XML_PARSE_NOENT | XML_PARSE_DTDLOAD | XML_PARSE_DTDATTR | XML_PARSE_NOCDATA);
    if (!style_doc) {
        log_script_error("load", g_xsl_script_path);
        return nullptr;
    }
    xmlResetLastError();
    xsltStylesheetPtr style = xsltParseStylesheetDoc(style_doc);
    if (!style) {
        log_script_error("parse", g_xsl_script_path);
        xmlFreeDoc(style_doc);
        return nullptr;
    }
    return RequestStylesheet(style, xsltFreeStylesheet);
}

} // namespace

RequestStylesheet request_stylesheet() {
    const std::string native = native_setting_path(g_xsl_script_path);
    // The file's stamp is read before the lock: every request asks, and a
    // look at the file need not wait for the others'.
    FileStamp stamp;
    const bool found = read_stamp(native, stamp);
    std::lock_guard<std::mutex> lock(g_kept_lock);
    if (found && g_kept.sheet && g_kept.settled && g_kept.path == native && g_kept.stamp == stamp)
        return g_kept.sheet;

    g_kept = {};
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    RequestStylesheet sheet = load(native);
    if (sheet && found) {
        g_kept.path = native;
        g_kept.stamp = stamp;
        g_kept.settled = stamp.modified.tv_sec + kSettleSeconds <= now.tv_sec;
        g_kept.sheet = sheet;
    }
    return sheet;
}

void release_request_stylesheet() {
    std::lock_guard<std::mutex> lock(g_kept_lock);
    g_kept = {};
}
