#include "xml_instances.h"

#include "xml_instance_keys/xml_instance_keys.h"
#include "xml_memory.h"

#include <dlfcn.h>
#include <libexslt/exslt.h>
#include <libxml/xmlmemory.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kLinkedOnly = true;
#else
constexpr bool kLinkedOnly = false;
#endif

namespace fs = std::filesystem;

constexpr char kKeysModuleName[] = "libdorvex_xml_keys.so";

thread_local bool t_refuse_external = false;

// Each instance's own entity loader, behind a guard that refuses while the
// thread parses an untrusted document. A guard per instance, since a loader
// is called without anything that tells the instances apart.
std::array<xmlExternalEntityLoader, kMaxXmlInstances> g_default_loaders{};

template <std::size_t I>
xmlParserInputPtr guarded_loader(const char* url, const char* id, xmlParserCtxtPtr ctxt) {
    if (t_refuse_external)
        return nullptr;
    const xmlExternalEntityLoader loader = g_default_loaders[I];
    return loader ? loader(url, id, ctxt) : nullptr;
}

template <std::size_t... I>
constexpr std::array<xmlExternalEntityLoader, sizeof...(I)> make_guards(std::index_sequence<I...>) {
    return {&guarded_loader<I>...};
}
constexpr auto kGuards = make_guards(std::make_index_sequence<kMaxXmlInstances>{});

// Written once each, before the count that covers them is published.
std::array<std::unique_ptr<CXmlInstance>, kMaxXmlInstances> g_instances;
std::atomic<std::size_t> g_count{0};
std::mutex g_load_lock; // one load at a time
bool g_load_failed = false; // under g_load_lock
thread_local std::size_t t_last = 0; // the instance this thread used last

XmlLibrary linked_library() {
    XmlLibrary lib;
    lib.read_file = &xmlReadFile;
    lib.read_memory = &xmlReadMemory;
    lib.free_doc = &xmlFreeDoc;
    lib.get_last_error = &xmlGetLastError;
    lib.reset_last_error = &xmlResetLastError;
    lib.parse_stylesheet_doc = &xsltParseStylesheetDoc;
    lib.free_stylesheet = &xsltFreeStylesheet;
    lib.new_transform_context = &xsltNewTransformContext;
    lib.apply_stylesheet_user = &xsltApplyStylesheetUser;
    lib.free_transform_context = &xsltFreeTransformContext;
    lib.save_result_to_string = &xsltSaveResultToString;
    return lib;
}

// Looks names up in one loaded instance.
class Symbols {
public:
    explicit Symbols(void* handle) : handle_(handle) {}
    template <typename F> void find(F& fn, const char* name) {
        fn = reinterpret_cast<F>(::dlsym(handle_, name));
        found_ = found_ && fn != nullptr;
    }
    bool all_found() const { return found_; }

private:
    void* handle_;
    bool found_ = true;
};

// The object that forwards an instance's thread keys to the program's C
// library (xml_instance_keys/): beside the program, or where the build put it.
std::string keys_module() {
    std::error_code ec;
    const fs::path program = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const fs::path beside = program.parent_path() / kKeysModuleName;
        if (::access(beside.c_str(), R_OK) == 0)
            return beside.string();
    }
#ifdef DORVEX_XML_KEYS_MODULE
    if (::access(DORVEX_XML_KEYS_MODULE, R_OK) == 0)
        return DORVEX_XML_KEYS_MODULE;
#endif
    return "";
}

// A new namespace holding the keys module, set up to forward; its id, or
// false.
bool open_namespace(Lmid_t& space) {
    const std::string module = keys_module();
    if (module.empty())
        return false;
    void* keys = ::dlmopen(LM_ID_NEWLM, module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!keys)
        return false;
    const auto forward =
        reinterpret_cast<XmlInstanceKeysForward>(::dlsym(keys, kXmlInstanceKeysForward));
    if (!forward || ::dlinfo(keys, RTLD_DI_LMID, &space) != 0)
        return false;
    static const XmlInstanceKeys program{&pthread_key_create, &pthread_key_delete,
                                         &pthread_getspecific, &pthread_setspecific};
    forward(&program);
    return true;
}

// The libraries loaded again in a namespace of their own and set up like the
// linked instance; null when that fails. A namespace that failed half-way is
// left as it is: unloading one with its own C library is not worth the risk.
std::unique_ptr<CXmlInstance> open_instance(std::size_t index) {
    // The same file the program is linked with; it brings libxslt and
    // libxml2 into the namespace with it.
    Dl_info linked{};
    if (!::dladdr(reinterpret_cast<void*>(&exsltRegisterAll), &linked) || !linked.dli_fname)
        return nullptr;
    Lmid_t space = LM_ID_BASE;
    if (!open_namespace(space))
        return nullptr;
    void* handle = ::dlmopen(space, linked.dli_fname, RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return nullptr;
    Symbols symbols(handle);
    XmlLibrary lib;
    symbols.find(lib.read_file, "xmlReadFile");
    symbols.find(lib.read_memory, "xmlReadMemory");
    symbols.find(lib.free_doc, "xmlFreeDoc");
    symbols.find(lib.get_last_error, "xmlGetLastError");
    symbols.find(lib.reset_last_error, "xmlResetLastError");
    symbols.find(lib.parse_stylesheet_doc, "xsltParseStylesheetDoc");
    symbols.find(lib.free_stylesheet, "xsltFreeStylesheet");
    symbols.find(lib.new_transform_context, "xsltNewTransformContext");
    symbols.find(lib.apply_stylesheet_user, "xsltApplyStylesheetUser");
    symbols.find(lib.free_transform_context, "xsltFreeTransformContext");
    symbols.find(lib.save_result_to_string, "xsltSaveResultToString");
    decltype(&xmlMemSetup) mem_setup = nullptr;
    decltype(&xmlInitParser) init_parser = nullptr;
    decltype(&exsltRegisterAll) register_exslt = nullptr;
    decltype(&xmlGetExternalEntityLoader) get_loader = nullptr;
    decltype(&xmlSetExternalEntityLoader) set_loader = nullptr;
    const char* const* version = nullptr;
    symbols.find(mem_setup, "xmlMemSetup");
    symbols.find(init_parser, "xmlInitParser");
    symbols.find(register_exslt, "exsltRegisterAll");
    symbols.find(get_loader, "xmlGetExternalEntityLoader");
    symbols.find(set_loader, "xmlSetExternalEntityLoader");
    symbols.find(version, "xmlParserVersion");
    // Documents and results are laid out by the headers the program was
    // built with: the instance must be the very same library.
    if (!symbols.all_found() || !*version || std::strcmp(*version, xmlParserVersion) != 0)
        return nullptr;
    xmlFreeFunc free_fn = nullptr;
    xmlMallocFunc malloc_fn = nullptr;
    xmlReallocFunc realloc_fn = nullptr;
    xmlStrdupFunc strdup_fn = nullptr;
    if (xmlMemGet(&free_fn, &malloc_fn, &realloc_fn, &strdup_fn) != 0 ||
        mem_setup(free_fn, malloc_fn, realloc_fn, strdup_fn) != 0)
        return nullptr;
    init_parser();
    register_exslt();
    g_default_loaders[index] = get_loader();
    set_loader(kGuards[index]);
    return std::make_unique<CXmlInstance>(index, lib);
}

CXmlInstance* load_held() {
    const std::size_t count = g_count.load(std::memory_order_relaxed);
    if (g_load_failed || count >= xml_instance_limit())
        return nullptr;
    std::unique_ptr<CXmlInstance> instance = open_instance(count);
    if (!instance) {
        g_load_failed = true;
        return nullptr;
    }
    g_instances[count] = std::move(instance);
    g_count.store(count + 1, std::memory_order_release);
    return g_instances[count].get();
}

} // namespace

void install_xml_loader() {
    static std::once_flag once;
    std::call_once(once, [] {
        xml_memory::install();
        xmlInitParser();
        exsltRegisterAll(); // the request style sheet may use EXSLT
        g_default_loaders[0] = xmlGetExternalEntityLoader();
        xmlSetExternalEntityLoader(kGuards[0]);
        g_instances[0] = std::make_unique<CXmlInstance>(0, linked_library());
        g_count.store(1, std::memory_order_release);
    });
}

CXmlInstance& base_xml_instance() {
    install_xml_loader();
    return *g_instances[0];
}

RefuseExternalLoads::RefuseExternalLoads() : before_(t_refuse_external) {
    t_refuse_external = true;
}

RefuseExternalLoads::~RefuseExternalLoads() {
    t_refuse_external = before_;
}

XmlInstanceHold::XmlInstanceHold(CXmlInstance& instance) : instance_(&instance) {
    instance_->work_lock().lock();
}

XmlInstanceHold::XmlInstanceHold(CXmlInstance& instance, std::adopt_lock_t)
    : instance_(&instance) {}

XmlInstanceHold::~XmlInstanceHold() {
    instance_->work_lock().unlock();
}

XmlInstanceHold hold_xml_instance() {
    install_xml_loader();
    const std::size_t count = g_count.load(std::memory_order_acquire);
    const std::size_t start = t_last < count ? t_last : 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t index = (start + i) % count;
        CXmlInstance& instance = *g_instances[index];
        if (instance.work_lock().try_lock()) {
            t_last = index;
            return XmlInstanceHold(instance, std::adopt_lock);
        }
    }
    // All held. A thread that finds another one loading waits as usual.
    {
        std::unique_lock<std::mutex> loading(g_load_lock, std::try_to_lock);
        CXmlInstance* added = loading ? load_held() : nullptr;
        if (added && added->work_lock().try_lock()) {
            t_last = added->index();
            return XmlInstanceHold(*added, std::adopt_lock);
        }
    }
    return XmlInstanceHold(*g_instances[start]);
}

std::size_t xml_instance_count() {
    install_xml_loader();
    return g_count.load(std::memory_order_acquire);
}

std::size_t xml_instance_limit() {
    if (kLinkedOnly)
        return 1;
    const unsigned processors = std::thread::hardware_concurrency();
    return processors == 0 ? 1 : std::min<std::size_t>(processors, kMaxXmlInstances);
}

CXmlInstance* xml_instance(std::size_t index) {
    return index < xml_instance_count() ? g_instances[index].get() : nullptr;
}

CXmlInstance* load_xml_instance() {
    install_xml_loader();
    std::lock_guard<std::mutex> loading(g_load_lock);
    return load_held();
}

xmlDocPtr apply_in_instance(const CXmlInstance& instance, xsltStylesheetPtr stylesheet,
                            xmlDocPtr doc) {
    const XmlLibrary& lib = instance.library();
    xsltTransformContextPtr ctxt = lib.new_transform_context(stylesheet, doc);
    if (!ctxt)
        return nullptr;
    xmlDocPtr result = lib.apply_stylesheet_user(stylesheet, doc, nullptr, nullptr, nullptr, ctxt);
    if (result && (ctxt->state == XSLT_STATE_ERROR || ctxt->state == XSLT_STATE_STOPPED)) {
        lib.free_doc(result);
        result = nullptr;
    }
    lib.free_transform_context(ctxt);
    return result;
}

RequestTransform transform_in_instance(CXmlInstance& instance, xsltStylesheetPtr stylesheet,
                                       xmlDocPtr parsed, const char* text, std::size_t size,
                                       int parse_options, std::string& out) {
    out.clear();
    const XmlLibrary& lib = instance.library();
    xmlChar* written = nullptr;
    int length = 0;
    RequestTransform outcome = RequestTransform::Done;
    {
        // Documents do not pass from one instance to another.
        std::unique_ptr<xmlDoc, decltype(lib.free_doc)> own(nullptr, lib.free_doc);
        xmlDocPtr doc = parsed;
        if (instance.index() != 0) {
            if (size > static_cast<std::size_t>(INT_MAX))
                return RequestTransform::Failed;
            const RefuseExternalLoads refuse;
            own.reset(lib.read_memory(text, static_cast<int>(size), nullptr, nullptr,
                                      parse_options));
            doc = own.get();
        }
        xmlDocPtr result = doc ? apply_in_instance(instance, stylesheet, doc) : nullptr;
        if (!result)
            return RequestTransform::Failed;
        if (lib.save_result_to_string(&written, &length, result, stylesheet) != 0)
            outcome = RequestTransform::NotWritten;
        lib.free_doc(result);
    }
    // Every instance allocates through the linked one's functions.
    if (outcome == RequestTransform::Done && written)
        out.assign(reinterpret_cast<const char*>(written), static_cast<std::size_t>(length));
    if (written)
        xmlFree(written);
    return outcome;
}
