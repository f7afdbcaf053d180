// The web request handler, CDaemonCore::handle_web_request (daemon_core.h):
// the job a worker thread runs for every POST that the HTTP sessions or the
// hub connection route to the runtime.
//
// A request is encrypted exactly when its Content-Type equals
// "application/octet-stream" (ASCII case ignored, no parameters); its body is
// then a 16-byte vector and the request document in AES-128-CFB under the
// configured [Web] CryptKey (request_crypt.h), its source is "ONLINE", and a
// 2xx reply goes back the same way under a fresh vector. Other bodies are the
// request document itself and get their reply as
// "application/xml; charset=iso-8859-1".
//
// The document (after the vector) must be 1 to 16 MiB long, else 413. The
// company comes from the target (web_target.h): a company in the query, else
// an online id in the path looked up in the owner's online-id table (an id it
// does not hold gets 400), else the default company. The status is
// process_daemon_request's; one that HTTP has no standard code for is answered
// 502. Every status other than 2xx, and 204, goes without a body.
#pragma once

#include <cstddef>

inline constexpr std::size_t kMaxPayloadSize = 16777216;
inline constexpr char kEncryptedContentType[] = "application/octet-stream";
inline constexpr char kXmlContentType[] = "application/xml; charset=iso-8859-1";
inline constexpr char kOnlineSource[] = "ONLINE";
// Added with the value "Y" in console mode to responses to requests with a source.
inline constexpr char kDebugField[] = "Dorvex-Debug";
