// Request processing: the one operation through which every request the
// daemon serves ends (CDaemonCore::process_daemon_request, declared in
// daemon_core.h), and the runtime pipe protocol.
//
// A request document is parsed without network access and without loading any
// external entity or DTD; its root attributes and command elements are
// honoured; otherwise the request style sheet turns it into the runtime's
// format and a runtime process of the company serves it through its standard
// input and output:
//   daemon -> runtime: ["<!--SOURCE=" source "-->\r\n"] text, in chunks of at
//                      most 4096 bytes cut after line feeds, then "<!--EOF-->\r\n"
//   runtime -> daemon: after each chunk, output that ends with "<!--EOF-->\r\n"
//                      (recognised only as the last 12 bytes of one read);
//                      everything but those markers is the reply.
// The outcome is an HTTP status: 200 served, 204 served with no reply wanted,
// 400 unreadable or untransformable, 500 a runtime process failed, 503
// nothing available to serve it.
#pragma once

#include <libxml/tree.h>
#include <libxslt/xsltInternals.h>

#include <string>

inline constexpr char kPrimaryNamespace[] = "urn:skarvel";
inline constexpr char kSecondaryNamespace[] = "urn:dorvex";
inline constexpr char kEndMarker[] = "<!--EOF-->\r\n";
inline constexpr std::size_t kEndMarkerLength = 12;
inline constexpr std::size_t kChunkSize = 4096;

// The functions below transform, write out and free documents under one lock
// of the daemon's (the XML work lock). The XML library counts the references
// of its dictionaries (every document, every transformation, every compiled
// style sheet has one) under a single process-wide lock that waits through a
// condition variable: threads that handle requests at once would otherwise
// queue on it many times per request, and sixteen of them got less done than
// one. The lock spins before it sleeps (spin_wait_lock.h): its holds are
// short, and waking a sleeper costs more than they last. Parsing a document
// from outside needs neither lock (parse_untrusted_xml).

// Applies a compiled style sheet to a document in a new transformation context
// with no parameters. A result produced while the context ended in an error or
// stopped state is discarded. Returns the result document (the caller frees
// it) or null.
xmlDocPtr apply_stylesheet(xsltStylesheetPtr stylesheet, xmlDocPtr doc);

// A request into the runtime's format: the style sheet applied to the parsed
// request (which this frees) and the result written out as text, in one hold
// of the XML work lock.
enum class RequestTransform { Done, Failed, NotWritten };
RequestTransform transform_request(xsltStylesheetPtr stylesheet, xmlDocPtr request,
                                   std::string& text);

// Sets the XML library up once for the daemon's documents: EXSLT for the
// style sheets, and an entity loader that refuses every external load while
// an untrusted document is parsed.
void install_xml_loader();

// Parses an untrusted XML document held in memory: no network, no external DTD
// subset, no external entity (internal entities are substituted). Null when it
// is not well-formed. The document has no dictionary of its own: it lives on
// independently of the parser, and parsing and freeing it take no lock.
xmlDocPtr parse_untrusted_xml(const char* data, std::size_t size);

// Frees the calling thread's parser context (parse_untrusted_xml keeps one per
// thread), before the XML library is cleaned up.
void release_xml_parser();
