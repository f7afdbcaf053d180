#include "request_stylesheet.h"

#include "daemon_config.h"
#include "event_log.h"

#include <sys/stat.h>

#include <array>
#include <ctime>
#include <mutex>
#include <string>

namespace {

// A file written within this time of its load may be written again in the
// same tick of the file system's clock with the same size, unseen in its
// times: such a file is loaded again for every request until its modification
// time is older than that (two seconds covers the coarsest clocks).
constexpr std::time_t kSettleSeconds = 2;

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

// One kept style sheet per instance of the XML libraries: a style sheet is
// used only with the instance that compiled it.
struct KeptOfInstance {
    std::mutex lock;
    Kept kept;
};
std::array<KeptOfInstance, kMaxXmlInstances> g_kept;

// "… with error D/C/L: message" from the library's last error, or nothing.
void log_script_error(const XmlLibrary& lib, const char* what, const std::string& path) {
    const xmlError* err = lib.get_last_error();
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

RequestStylesheet load(const XmlLibrary& lib, const std::string& native) {
    lib.reset_last_error();
    xmlDocPtr style_doc =
        lib.read_file(native.c_str(), nullptr,
                      XML_PARSE_NOENT | XML_PARSE_DTDLOAD | XML_PARSE_DTDATTR | XML_PARSE_NOCDATA);
    if (!style_doc) {
        log_script_error(lib, "load", g_xsl_script_path);
        return nullptr;
    }
    lib.reset_last_error();
    xsltStylesheetPtr style = lib.parse_stylesheet_doc(style_doc);
    if (!style) {
        log_script_error(lib, "parse", g_xsl_script_path);
        lib.free_doc(style_doc);
        return nullptr;
    }
    return RequestStylesheet(style, lib.free_stylesheet);
}

} // namespace

bool FileStamp::operator==(const FileStamp& o) const {
    return device == o.device && inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
           changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
}

StylesheetFile look_at_stylesheet_file() {
    StylesheetFile file;
    file.native = native_setting_path(g_xsl_script_path);
    file.found = read_stamp(file.native, file.stamp);
    return file;
}

RequestStylesheet request_stylesheet() {
    return request_stylesheet(base_xml_instance(), look_at_stylesheet_file());
}

RequestStylesheet request_stylesheet(CXmlInstance& instance, const StylesheetFile& file) {
    const std::string& native = file.native;
    const FileStamp& stamp = file.stamp;
    const bool found = file.found;
    KeptOfInstance& of_instance = g_kept[instance.index()];
    std::lock_guard<std::mutex> lock(of_instance.lock);
    Kept& kept = of_instance.kept;
    if (found && kept.sheet && kept.settled && kept.path == native && kept.stamp == stamp)
        return kept.sheet;

    kept = {};
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    RequestStylesheet sheet = load(instance.library(), native);
    if (sheet && found) {
        kept.path = native;
        kept.stamp = stamp;
        kept.settled = stamp.modified.tv_sec + kSettleSeconds <= now.tv_sec;
        kept.sheet = sheet;
    }
    return sheet;
}

void release_request_stylesheet() {
    for (KeptOfInstance& of_instance : g_kept) {
        std::lock_guard<std::mutex> lock(of_instance.lock);
        of_instance.kept = {};
    }
}
