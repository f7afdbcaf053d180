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

#include "xml_instances.h"

#include <libxml/tree.h>
#include <libxslt/xsltInternals.h>

#include <string>

inline constexpr char kPrimaryNamespace[] = "urn:skarvel";
inline constexpr char kSecondaryNamespace[] = "urn:dorvex";
inline constexpr char kEndMarker[] = "<!--EOF-->\r\n";
inline constexpr std::size_t kEndMarkerLength = 12;
inline constexpr std::size_t kChunkSize = 4096;

// The functions below transform, write out and free documents under a lock of
// the daemon's, one work lock per instance of the XML libraries
// (xml_instances.h): the libraries count the references of their
// dictionaries under a single process-wide lock per instance that waits
// through a condition variable, and threads that transformed at once would
// queue on it many times per request. The work lock of the instance the
// daemon is linked with is the XML work lock. Parsing a document from outside
// needs no lock (parse_untrusted_xml).

// Applies a compiled style sheet to a document in a new transformation context
// with no parameters, under the XML work lock. A result produced while the
// context ended in an error or stopped state is discarded. Returns the result
// document (the caller frees it) or null.
xmlDocPtr apply_stylesheet(xsltStylesheetPtr stylesheet, xmlDocPtr doc);

// A request into the runtime's format: the kept request style sheet
// (request_stylesheet.h) applied to the request and the result written out as
// text, in one hold of an instance of the XML libraries (hold_xml_instance).
// request is text parsed by parse_untrusted_xml; this frees it. The linked
// instance transforms it as it is, another parses text again first.
// NoStylesheet: the style sheet could not be loaded (its message is logged);
// otherwise as transform_in_instance.
RequestTransform transform_request(const char* text, std::size_t size, xmlDocPtr request,
                                   std::string& out);

// Parses an untrusted XML document held in memory: no network, no external DTD
// subset, no external entity (internal entities are substituted). Null when it
// is not well-formed. The document has no dictionary of its own: it lives on
// independently of the parser, and parsing and freeing it take no lock.
xmlDocPtr parse_untrusted_xml(const char* data, std::size_t size);

// Frees the calling thread's parser context (parse_untrusted_xml keeps one per
// thread), before the XML library is cleaned up.
void release_xml_parser();
