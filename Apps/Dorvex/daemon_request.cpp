#include "daemon_request.h"

#include "daemon_config.h"
#include "daemon_core.h"
#include "daemon_hooks.h"
#include "daemon_pool.h"
#include "event_log.h"
#include "platform/spin_wait_lock.h"
#include "request_stylesheet.h"
#include "xml_instances.h"

#include "orv/log/log_text.h"
#include "platform/process.h"
#include "platform/process_window.h"
#include "platform/timing.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <climits>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

constexpr char kSourceMarkerStart[] = "<!--SOURCE=";
constexpr char kSourceMarkerEnd[] = "-->\r\n";
constexpr std::uint32_t kAbortKey = 'Q';
constexpr std::uint32_t kIdleWaitMs = 10;
// How a document from outside is parsed (parse_untrusted_xml).
constexpr int kUntrustedParse = XML_PARSE_NONET | XML_PARSE_NOENT | XML_PARSE_NODICT;

// The XML work lock (see daemon_request.h): the linked instance's.
std::unique_lock<platform::SpinWaitLock> lock_xml_work() {
    return std::unique_lock<platform::SpinWaitLock>(base_xml_instance().work_lock());
}

void free_xml_doc(xmlDocPtr doc) {
    if (!doc)
        return;
    // A document without a dictionary (one parsed from outside) is freed
    // without taking the XML library's lock, so without the XML work lock.
    std::unique_lock<platform::SpinWaitLock> lock;
    if (doc->dict)
        lock = lock_xml_work();
    xmlFreeDoc(doc);
}

struct DocFree {
    void operator()(xmlDoc* doc) const { free_xml_doc(doc); }
};
struct XmlCharFree {
    void operator()(xmlChar* text) const { xmlFree(text); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;
using XmlText = std::unique_ptr<xmlChar, XmlCharFree>;

bool in_our_namespace(xmlNodePtr node) {
    if (!node || !node->ns || !node->ns->href)
        return false;
    const char* href = reinterpret_cast<const char*>(node->ns->href);
    return std::strcmp(href, kPrimaryNamespace) == 0 || std::strcmp(href, kSecondaryNamespace) == 0;
}

bool named(xmlNodePtr node, const char* name) {
    return node && node->type == XML_ELEMENT_NODE &&
           std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

// A root attribute without a prefix or in the root's own namespace.
std::string root_attribute(xmlNodePtr root, const char* name, bool& present) {
    const auto* n = reinterpret_cast<const xmlChar*>(name);
    XmlText value(xmlGetNoNsProp(root, n));
    if (!value && root->ns)
        value.reset(xmlGetNsProp(root, n, root->ns->href));
    present = value != nullptr;
    return value ? reinterpret_cast<const char*>(value.get()) : "";
}

std::string text_content(xmlNodePtr node) {
    XmlText text(xmlNodeGetContent(node));
    return text ? reinterpret_cast<const char*>(text.get()) : "";
}

bool source_is(const char* source, const char* value) {
    return source && std::strcmp(source, value) == 0;
}

// Starts the runtime program once for a command, with no pipes, not waited for.
void start_command(int company, const std::string& command, int& status) {
    platform::ProcessStart start;
    start.arguments = runtime_arguments(build_runtime_command_line(company, command.c_str()));
    std::uint32_t pid = 0;
    if (const platform::WinError err = platform::start_process(start, pid)) {
        log_error("Could not start Merovane process with error %d", static_cast<int>(err));
        status = 500;
    }
}

std::uint32_t timeout_ms() {
    const std::uint64_t ms = static_cast<std::uint64_t>(g_timeout) * 1000;
    return ms > kMaxWaitMs ? kMaxWaitMs : static_cast<std::uint32_t>(ms);
}

// Sends the request text to the process and collects its reply. Returns true
// when the exchange completed (the answer to the end marker came back); an
// exchange that ended early leaves the process's pipes out of step.
bool exchange(CDaemonSlot* slot, const std::string& text, const char* source, bool has_guid,
              int& status, std::string& response, bool& sent) {
    char buffer[kChunkSize];
    const std::string source_line =
        source ? std::string(kSourceMarkerStart) + source + kSourceMarkerEnd : std::string();
    long long remaining = static_cast<long long>(text.size());
    std::size_t cursor = 0;
    bool write_turn = true;
    bool abort_sent = false;
    bool first = true;
    const int pid = static_cast<int>(slot->process_id);

    for (;;) {
        std::size_t written = 0;
        std::size_t got = 0;
        if (write_turn) {
            if (remaining < 0)
                return true;
            std::size_t length = 0;
            std::size_t header = 0;
            if (first && source) {
                header = source_line.size();
                std::memcpy(buffer, source_line.data(), header);
                length = header;
            }
            first = false;
            std::size_t take = 0;
            if (remaining > 0) {
                const std::size_t left = static_cast<std::size_t>(remaining);
                const std::size_t window = std::min(left, kChunkSize - header);
                take = window;
                if (left > window) {
                    // Cut just after the last line feed of the window, if any.
                    for (std::size_t i = window; i-- > 0;) {
                        if (text[cursor + i] == '\n') {
                            take = i + 1;
                            break;
                        }
                    }
                }
                std::memcpy(buffer + length, text.data() + cursor, take);
                length += take;
            }
            if (take == static_cast<std::size_t>(remaining) &&
                length + kEndMarkerLength <= kChunkSize) {
                std::memcpy(buffer + length, kEndMarker, kEndMarkerLength);
                length += kEndMarkerLength;
            }
            if (const platform::WinError err =
                    platform::write_pipe(slot->input_pipe, buffer, length, written)) {
                log_error("Could not write request to Skarvel [%d] with error %d", pid,
                          static_cast<int>(err));
                status = 500;
                return false;
            }
            sent = true;
            remaining -= static_cast<long long>(written - header);
            cursor += take;
            write_turn = false;
        }
        // Right after a chunk went out its answer is seldom there yet: the pass
        // that wrote waits for it (below) before it looks, which saves a
        // system call.
        if (!write_turn && written == 0) {
            std::uint32_t waiting = 0;
            if (const platform::WinError err = platform::peek_pipe(slot->output_pipe, waiting)) {
                log_error("Could not peek response from Skarvel [%d] with error %d", pid,
                          static_cast<int>(err));
                status = 500;
                return false;
            }
            if (waiting > 0) {
                std::size_t want = waiting;
                if (want > kChunkSize)
                    want = std::min(want - kEndMarkerLength, kChunkSize);
                if (const platform::WinError err =
                        platform::read_pipe(slot->output_pipe, buffer, want, got)) {
                    log_error("Could not read response from Skarvel [%d] with error %d", pid,
                              static_cast<int>(err));
                    status = 500;
                    return false;
                }
                const bool marker =
                    got >= kEndMarkerLength &&
                    std::memcmp(buffer + got - kEndMarkerLength, kEndMarker, kEndMarkerLength) == 0;
                response.append(buffer, marker ? got - kEndMarkerLength : got);
                if (marker) {
                    write_turn = true;
                    if (remaining < 0)
                        return true;
                }
            }
        }
        const bool stopping = g_stop_requested.load();
        if ((stopping || g_shutdown_mode.load()) && !has_guid && !abort_sent) {
            log_message(kEventWarning, "Aborting Skarvel request due to service %s",
                        stopping ? "stopping" : "pausing");
            if (find_runtime_window(slot->process_id))
                post_runtime_window_message(slot->process_id, platform::WM_CHAR, kAbortKey, 1);
            abort_sent = true;
        }
        if (stopping && !has_guid) {
            status = 503;
            return false;
        }
        // A pass that read nothing waits for the runtime's output, at most
        // 10 ms, so that the stop and pause checks above still come round.
        if (got == 0)
            platform::wait_pipe_readable(slot->output_pipe, kIdleWaitMs);
    }
}

// Checks a reply that is to be validated (status 204 so far).
void validate_response(const std::string& response, int& status) {
    DocPtr doc(parse_untrusted_xml(response.data(), response.size()));
    if (!doc) {
        log_error("Could not parse response XML data");
        status = 500;
        return;
    }
    xmlNodePtr root = xmlDocGetRootElement(doc.get());
    if (!named(root, "response") || !in_our_namespace(root))
        return;
    auto check = [&status](xmlNodePtr node) {
        if (!named(node, "error"))
            return false;
        log_error("Response validation failed with error %s",
                  orv::EscapeLogText(text_content(node)).c_str());
        status = 400;
        return true;
    };
    for (xmlNodePtr child = root->children; child; child = child->next) {
        if (child->type != XML_ELEMENT_NODE || check(child))
            continue;
        for (xmlNodePtr grandchild = child->children; grandchild; grandchild = grandchild->next)
            check(grandchild);
    }
}

// Names the parser context of a thread may have kept before it is made anew:
// its dictionary keeps every name it has parsed.
constexpr int kParserNameLimit = 4096;

struct ParserFree {
    void operator()(xmlParserCtxt* ctxt) const {
        const auto lock = lock_xml_work();
        xmlFreeParserCtxt(ctxt);
    }
};
thread_local std::unique_ptr<xmlParserCtxt, ParserFree> t_parser;

} // namespace

xmlDocPtr parse_untrusted_xml(const char* data, std::size_t size) {
    install_xml_loader();
    if (size > static_cast<std::size_t>(INT_MAX))
        return nullptr;
    // Each thread parses with a parser context of its own, kept from one
    // document to the next: making a context (and its dictionary) takes the
    // XML library's process-wide lock, parsing with a kept one does not. The
    // document shares no dictionary with the context (NODICT), so parsing it
    // and freeing it need neither that lock nor the XML work lock.
    if (!t_parser || xmlDictSize(t_parser->dict) > kParserNameLimit) {
        t_parser.reset();
        const auto lock = lock_xml_work();
        t_parser.reset(xmlNewParserCtxt());
    }
    xmlParserCtxtPtr ctxt = t_parser.get();
    if (!ctxt)
        return nullptr;
    // The daemon's global defaults ask every parse to load external DTDs; an
    // outside document must load nothing.
    xmlDocPtr doc;
    {
        const RefuseExternalLoads refuse;
        doc = xmlCtxtReadMemory(ctxt, data, static_cast<int>(size), nullptr, nullptr,
                                kUntrustedParse);
    }
    if (doc && !ctxt->wellFormed) {
        xmlFreeDoc(doc);
        doc = nullptr;
    }
    // The kept context lets go of the document's bytes (its input holds a
    // copy) until the next document.
    xmlCtxtReset(ctxt);
    return doc;
}

void release_xml_parser() {
    t_parser.reset();
}

xmlDocPtr apply_stylesheet(xsltStylesheetPtr stylesheet, xmlDocPtr doc) {
    const auto lock = lock_xml_work();
    return apply_in_instance(base_xml_instance(), stylesheet, doc);
}

RequestTransform transform_request(const char* text, std::size_t size, xmlDocPtr request,
                                   std::string& out) {
    out.clear();
    // The request is freed after the instance is let go (free_xml_doc takes
    // the linked instance's lock when it must).
    const DocPtr source(request);
    const StylesheetFile file = look_at_stylesheet_file();
    const XmlInstanceHold hold = hold_xml_instance();
    const RequestStylesheet stylesheet = request_stylesheet(hold.instance(), file);
    if (!stylesheet)
        return RequestTransform::NoStylesheet;
    return transform_in_instance(hold.instance(), stylesheet.get(), source.get(), text, size,
                                 kUntrustedParse, out);
}

int CDaemonCore::process_daemon_request(const char* text, std::string& response, int company,
                                        const char* source) {
    int status = 200;
    bool discard = false;
    bool validate = false;
    bool ping = false;
    bool handled = false;
    bool below_normal = false;
    bool has_guid = false;
    bool sent = false;
    std::string guid;
    std::string request_text; // the style sheet's output

    const std::size_t size = text ? std::strlen(text) : 0;
    // A forwarded request needs no company of ours: the target serves it.
    const bool company_ok = company > 0 || g_forward_mode;
    DocPtr request(text && company_ok ? parse_untrusted_xml(text, size) : nullptr);
    if (!request) {
        log_error("Could not parse request XML data");
        return 400;
    }

    auto finish = [&]() {
        if (validate && status == 204)
            validate_response(response, status);
        if (has_guid && g_daemon_hooks.finish_request_guid)
            g_daemon_hooks.finish_request_guid(guid, status, response, discard, source, text, sent);
        return status;
    };

    xmlNodePtr root = xmlDocGetRootElement(request.get());
    if (named(root, "request") && in_our_namespace(root)) {
        bool present = false;
        const std::string discard_value = root_attribute(root, "discard-response", present);
        if (discard_value == "Y") {
            discard = true;
            status = 204;
        } else if (discard_value == "V") {
            discard = validate = true;
            status = 204;
        }
        below_normal = root_attribute(root, "priority", present) == "below-normal";
        guid = root_attribute(root, "guid", has_guid);
        if (has_guid && g_daemon_hooks.record_request_guid &&
            g_daemon_hooks.record_request_guid(guid, status, response, discard, source)) {
            has_guid = false; // dealt with: no finish follows
            return finish();
        }
        if (source) {
            for (xmlNodePtr child = root->children; child; child = child->next) {
                if (named(child, "gr-ping")) {
                    ping = true;
                } else if (named(child, "cmd") && source_is(source, "LOCAL")) {
                    start_command(company, text_content(child), status);
                    handled = true;
                } else if (named(child, "update-check") &&
                           (source_is(source, "LOCAL") || source_is(source, "ONLINE")) &&
                           g_daemon_hooks.check_for_update) {
                    // The check always deals with the request; with the reply
                    // discarded it works on a copy, so the status stays 204.
                    int scratch = status;
                    int& checked = discard ? scratch : status;
                    checked = g_daemon_hooks.check_for_update(checked);
                    handled = true;
                }
            }
        }
    }

    if (!handled && g_forward_mode) {
        status = g_daemon_hooks.post_to_daemon
                     ? g_daemon_hooks.post_to_daemon(g_runtime_command, text, &response)
                     : 503;
        validate = false;
        return finish();
    }
    if (handled)
        return finish();

    // Into the runtime's format, with the kept style sheet (compiled again
    // when its file has changed).
    {
        switch (transform_request(text, size, request.release(), request_text)) {
        case RequestTransform::Done:
            break;
        case RequestTransform::NoStylesheet:
            status = 503;
            return finish();
        case RequestTransform::Failed:
            log_error("Could not transform request into Skarvel format");
            status = 400;
            return finish();
        case RequestTransform::NotWritten:
            log_error("Could not extract request XML data");
            status = 400;
            return finish();
        }
    }

    // A source marker line must leave room for the end marker in the first chunk.
    if (source && std::strlen(kSourceMarkerStart) + std::strlen(source) +
                          std::strlen(kSourceMarkerEnd) + kEndMarkerLength >
                      kChunkSize) {
        status = 400;
        return finish();
    }

    // Take a runtime process of the company.
    const std::uint32_t began = platform::tick_count();
    CDaemonSlot* slot = nullptr;
    for (;;) {
        slot = acquire_daemon_process(company, ping);
        if (slot)
            break;
        if (g_shutdown_mode.load()) {
            status = 503;
            return finish();
        }
        platform::sleep_ms(100);
        if (static_cast<std::uint32_t>(platform::tick_count() - began) >= timeout_ms()) {
            if (!g_shutdown_mode.load())
                log_error("Could not obtain a Skarvel within %d seconds",
                          static_cast<int>(g_timeout));
            status = 503;
            return finish();
        }
    }

    std::uint32_t old_priority = 0;
    if (below_normal) {
        old_priority = platform::get_priority_class(slot->process_id);
        platform::set_priority_class(slot->process_id, platform::BELOW_NORMAL_PRIORITY_CLASS);
    }
    const bool complete = exchange(slot, request_text, source, has_guid, status, response, sent);
    if (old_priority != 0)
        platform::set_priority_class(slot->process_id, old_priority);
    // A failed exchange, and one that ended before the runtime's answer came
    // back (an abort), leaves output in the pipe that would belong to the next
    // request's reply: such a process is never used again.
    if (status == 500 || !complete)
        slot->dead = true;
    slot->last_release = platform::tick_count();
    slot->busy.store(false, std::memory_order_release);
    return finish();
}
