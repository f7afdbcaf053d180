// Instances of the XML libraries (libxml2, libxslt, libexslt) for the request
// transformation, each with a work lock of its own.
//
// libxml2 2.9 counts the references of its dictionaries, and seeds every new
// dictionary and hash table, under one process-wide lock that waits through a
// condition variable; a transformation takes it some ten times. Threads that
// transform at once queue on it, and sixteen of them got less done than one,
// so the daemon transforms under a work lock of its own, one request at a
// time per instance of the libraries. The instance the program is linked with
// (index 0, set up by install_xml_loader) serves everything else the daemon
// does with XML. For requests, the daemon loads further instances when the
// work locks of those loaded are all held: each is the same library files
// loaded again in a link-map namespace of its own (dlmopen), so it has its own
// globals and its own process-wide lock, and requests transform side by side
// on as many instances as there are processors (at most kMaxXmlInstances).
//
// An instance brings a C library of its own. It is loaded behind the module
// libdorvex_xml_keys.so (xml_instance_keys/, beside the program or where the
// build put it), which makes it take its thread keys from the program's C
// library: keys of two C libraries would share the threads' slots, and the
// program would run the destructors of one on values of the other. What an
// instance's own C library keeps per thread (its allocator's cache, some
// 1.6 KB a thread and instance) is not given back when a thread ends; the
// daemon's threads that transform requests live as long as it runs.
// Without the module no instance beyond the linked one loads.
//
// Every instance allocates through the linked instance's memory functions, so
// memory one instance hands out (a result text, a property value) may be freed
// with xmlFree. Documents, compiled style sheets and contexts of an instance
// are used only with the same instance: the tree functions of each know their
// own static strings (a text node's name) and would free another's.
//
// Builds with AddressSanitizer or ThreadSanitizer use the linked instance
// alone: their run-time does not follow calls into a second C library.
#pragma once

#include "platform/spin_wait_lock.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxslt/transform.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>

#include <cstddef>
#include <mutex>
#include <string>

inline constexpr std::size_t kMaxXmlInstances = 8;

// The library functions the daemon calls through an instance.
struct XmlLibrary {
    decltype(&xmlReadFile) read_file = nullptr;
    decltype(&xmlReadMemory) read_memory = nullptr;
    decltype(&xmlFreeDoc) free_doc = nullptr;
    decltype(&xmlGetLastError) get_last_error = nullptr;
    decltype(&xmlResetLastError) reset_last_error = nullptr;
    decltype(&xsltParseStylesheetDoc) parse_stylesheet_doc = nullptr;
    decltype(&xsltFreeStylesheet) free_stylesheet = nullptr;
    decltype(&xsltNewTransformContext) new_transform_context = nullptr;
    decltype(&xsltApplyStylesheetUser) apply_stylesheet_user = nullptr;
    decltype(&xsltFreeTransformContext) free_transform_context = nullptr;
    decltype(&xsltSaveResultToString) save_result_to_string = nullptr;
};

class CXmlInstance {
public:
    CXmlInstance(std::size_t index, const XmlLibrary& library) : index_(index), library_(library) {}
    CXmlInstance(const CXmlInstance&) = delete;
    CXmlInstance& operator=(const CXmlInstance&) = delete;

    // 0 for the instance the program is linked with.
    std::size_t index() const { return index_; }
    const XmlLibrary& library() const { return library_; }
    platform::SpinWaitLock& work_lock() { return work_; }

private:
    std::size_t index_;
    XmlLibrary library_;
    platform::SpinWaitLock work_;
};

// Sets the linked instance up once for the daemon's documents: memory
// (xml_memory.h), EXSLT for the style sheets, and an entity loader that
// refuses every external load while an untrusted document is parsed.
void install_xml_loader();

// The linked instance (set up on the first call).
CXmlInstance& base_xml_instance();

// While one lives, parses on this thread load nothing external (no DTD
// subset, no external entity), in every instance, whatever the libraries'
// global defaults say. Other parses (style sheets) load as usual.
class RefuseExternalLoads {
public:
    RefuseExternalLoads();
    ~RefuseExternalLoads();
    RefuseExternalLoads(const RefuseExternalLoads&) = delete;
    RefuseExternalLoads& operator=(const RefuseExternalLoads&) = delete;

private:
    bool before_;
};

// An instance whose work lock this holds.
class XmlInstanceHold {
public:
    explicit XmlInstanceHold(CXmlInstance& instance); // takes the lock
    XmlInstanceHold(CXmlInstance& instance, std::adopt_lock_t); // the lock is taken already
    ~XmlInstanceHold();
    XmlInstanceHold(const XmlInstanceHold&) = delete;
    XmlInstanceHold& operator=(const XmlInstanceHold&) = delete;

    CXmlInstance& instance() const { return *instance_; }

private:
    CXmlInstance* instance_;
};

// An instance for one request's transformation: the first loaded one whose
// work lock is free, starting from the one this thread used last; when all
// are held, a newly loaded one while the limit allows and loading works, else
// the one this thread used last, once its holder lets it go.
XmlInstanceHold hold_xml_instance();

// How many instances are loaded (at least 1), and how many may be.
std::size_t xml_instance_count();
std::size_t xml_instance_limit();

// The loaded instance with this index, or null.
CXmlInstance* xml_instance(std::size_t index);

// Loads one more instance and returns it, or null at the limit or when it
// cannot be loaded (nothing more is tried after a failure).
CXmlInstance* load_xml_instance();

// Applies a compiled style sheet of the instance to a document of the
// instance in a new transformation context with no parameters; the caller
// holds the instance's work lock. A result produced while the context ended
// in an error or stopped state is discarded. Returns the result document
// (freed with the instance's free_doc) or null.
xmlDocPtr apply_in_instance(const CXmlInstance& instance, xsltStylesheetPtr stylesheet,
                            xmlDocPtr doc);

// A request's transformation in an instance whose work lock the caller holds,
// with a style sheet that instance compiled: the linked instance transforms
// parsed (the text, parsed with parse_options), another parses the text
// itself with the same options, refusing external loads, and frees it. The
// result is written out with the style sheet's output settings into out.
// Failed: no result (or the text did not parse); NotWritten: writing it out
// failed; NoStylesheet is the caller's.
enum class RequestTransform { Done, NoStylesheet, Failed, NotWritten };
RequestTransform transform_in_instance(CXmlInstance& instance, xsltStylesheetPtr stylesheet,
                                       xmlDocPtr parsed, const char* text, std::size_t size,
                                       int parse_options, std::string& out);
