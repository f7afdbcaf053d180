/*
 * A blocking HTTP/1.1 client built on libcurl's multi interface, in which a caller connects, opens
 * a request, writes its body, asks for the status and reads the response piece by piece.
 * Connecting makes the TCP socket first, and the first request hands it to libcurl through a
 * callback; later requests open their own. One loop, Drive, runs the transfer until a given
 * condition holds, while the callbacks move bytes between libcurl and the current Transfer and
 * pause either direction when there is nothing to send or no room to receive. A request must be
 * open and its body fully written before its status can be had. Clients share one TLS session
 * cache, created with the first client and freed with the last.
 */
#include "internet_client.h"

#include "curl_trust.h"
#include "daemon_config.h"

#include "platform/winerror.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/x509.h>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The process-wide share and the count of clients, under one lock; the share's
// own data has a lock per kind.
std::mutex g_share_lock;
// Counts constructed clients even when the share could not be made, so the destructor's decrement
// always has a matching increment.
int g_client_count = 0;
CURLSH* g_share = nullptr;
// Indexed directly by libcurl's data kind, whose values are all below CURL_LOCK_DATA_LAST.
std::mutex g_share_data_locks[CURL_LOCK_DATA_LAST];

// libcurl locks and unlocks through two separate callbacks, so the mutex is held between them and
// no scoped guard can be used. These locks are separate from g_share_lock, which protects only the
// pointer and the count.
void LockShareData(CURL*, curl_lock_data data, curl_lock_access, void*) {
    g_share_data_locks[data].lock();
}
void UnlockShareData(CURL*, curl_lock_data data, void*) {
    g_share_data_locks[data].unlock();
}

// Folds only the letters A to Z, independent of the locale, which is enough for header names:
// "ETag" equals "etag", while bytes above 127 must match exactly.
bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// Line ends are stripped only at the back, because the callers pass single header lines or parts
// of them. The result is a view into the caller's text and lives no longer than that text.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// One part of a parsed URL, or an empty text.
std::string UrlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
    // Stays null when the part is absent, and curl_free accepts null, so one call frees the text
    // on both paths after it has been copied.
    char* text = nullptr;
    std::string out;
    if (curl_url_get(url, part, &text, flags) == CURLUE_OK && text)
        out = text;
    curl_free(text);
    return out;
}

struct UrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlFree>;

// Connects a non-blocking TCP socket to one address before the deadline.
// The socket, or -1 with errno set (ETIMEDOUT at the deadline).
int ConnectAddress(const addrinfo& ai, Clock::time_point deadline) {
    // Non-blocking, so that connect returns at once with EINPROGRESS and the wait can be bounded
    // by poll instead of by the kernel's own connect timeout.
    const int fd = ::socket(ai.ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0)
        return fd;
    int err = errno;
    if (err == EINPROGRESS) {
        // The remaining time is computed anew in each round, so a poll interrupted by a signal
        // resumes with what is left rather than with the full time.
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            // The cast drops fractions, so less than one millisecond left already counts as a
            // timeout. It also keeps a negative value from reaching poll, where it would mean
            // waiting without limit.
            if (left <= 0) {
                err = ETIMEDOUT;
                break;
            }
            pollfd p{fd, POLLOUT, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0) {
                err = ready == 0 ? ETIMEDOUT : errno;
                break;
            }
            // poll reports a socket as writable both when the connect succeeded and when it
            // failed. SO_ERROR tells which, and replaces the EINPROGRESS still in err with 0 or
            // the real cause.
            socklen_t len = sizeof err;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                err = errno;
            if (err == 0)
                return fd;
            break;
        }
    }
    ::close(fd);
    // Set after close, which may change errno itself; Connect reads errno to tell a timeout from a
    // refusal.
    errno = err;
    return -1;
}

// NI_NUMERICHOST turns the address into text without a name lookup. An empty result makes
// OpenRequest leave resolving to libcurl.
std::string NumericAddress(const sockaddr* addr, socklen_t len) {
    char host[NI_MAXHOST] = "";
    if (::getnameinfo(addr, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
        return {};
    return host;
}

// Other 3xx codes, such as 304, are ordinary final answers and go to the caller as they are.
bool IsRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

} // namespace

// One request on the connection: libcurl's handles, the body being written,
// and the response as far as it has come.
struct CInternetClient::Transfer {
    // The callbacks get the client as their data and find the Transfer through m_request, so
    // m_request must point here whenever libcurl runs.
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    curl_slist* resolve = nullptr;
    int preconnected = -1; // the connection's socket once libcurl took it

    // The body piece being written.
    const char* upload = nullptr;
    // SendBody counts this down as libcurl takes bytes; Write waits for it to reach 0 before it
    // lets go of the caller's buffer.
    std::size_t upload_left = 0;
    bool send_paused = false;

    // The response: status and fields of the latest header block, and the
    // body piece delivered and not yet read.
    int code = 0;
    // Set only by the empty line after a status of 200 or more, so GetStatus waits through interim
    // 1xx blocks.
    bool headers_done = false;
    // In order of arrival with repeated names kept; Field returns the first match.
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
    std::size_t body_pos = 0;
    bool recv_paused = false;

    bool prerequest = false; // connected; the request head goes out
    // Set by Drive when libcurl reports the end of the transfer; result has meaning only from then
    // on. Body bytes may still be unread at that time.
    bool done = false;
    CURLcode result = CURLE_OK;
    std::uint64_t progress = 0; // counts every movement of bytes

    // The order matters: the easy handle leaves the multi handle before either is cleaned up, and
    // the lists are freed last because libcurl keeps pointers to them instead of copies. The null
    // checks cover a Transfer dropped halfway through OpenRequest.
    ~Transfer() {
        if (multi && easy)
            curl_multi_remove_handle(multi, easy);
        if (easy)
            curl_easy_cleanup(easy);
        if (multi)
            curl_multi_cleanup(multi);
        curl_slist_free_all(header_list);
        curl_slist_free_all(resolve);
    }

    std::size_t BodyLeft() const { return body.size() - body_pos; }

    // The pointer leads into fields, so it is invalid once a new header block clears them or the
    // Transfer is dropped.
    const std::string* Field(std::string_view name) const {
        for (const auto& [key, value] : fields)
            if (EqualNoCase(key, name))
                return &value;
        return nullptr;
    }

    static curl_socket_t OpenSocket(void* client, curlsocktype, curl_sockaddr* addr) {
        auto* self = static_cast<CInternetClient*>(client);
        Transfer& t = *self->m_request;
        // Ownership moves to libcurl here: m_socket becomes -1 so that DropConnection does not
        // close the descriptor a second time. m_connected stays true, which is what allows further
        // requests after the first.
        if (self->m_socket >= 0) {
            t.preconnected = std::exchange(self->m_socket, -1);
            return t.preconnected;
        }
        // A later request on the same connection: a new socket that libcurl
        // connects itself.
        return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    }

    // libcurl calls this right after OpenSocket. Telling it that the handed-over socket is already
    // connected keeps it from calling connect again; preconnected is -1 for later requests, so
    // their sockets take the normal path.
    static int SocketOptions(void* client, curl_socket_t fd, curlsocktype) {
        const Transfer& t = *static_cast<CInternetClient*>(client)->m_request;
        return fd == t.preconnected ? CURL_SOCKOPT_ALREADY_CONNECTED : CURL_SOCKOPT_OK;
    }

    // libcurl calls this once the connection and any TLS handshake are complete, just before it
    // sends the request; OpenRequest waits for this flag.
    static int Prerequest(void* client, char*, char*, int, int) {
        static_cast<CInternetClient*>(client)->m_request->prerequest = true;
        return CURL_PREREQFUNC_OK;
    }

    static std::size_t SendBody(char* buffer, std::size_t size, std::size_t items, void* client) {
        auto* self = static_cast<CInternetClient*>(client);
        Transfer& t = *self->m_request;
        // Without bytes at hand, there are two cases: the whole announced length was handed over,
        // and 0 ends the body, or more is due, and the upload pauses until the next Write.
        // Returning 0 in the second case would end the body too early.
        if (t.upload_left == 0) {
            if (self->m_remaining <= 0)
                return 0;
            t.send_paused = true;
            return CURL_READFUNC_PAUSE;
        }
        // libcurl may ask for less than the piece holds. With 100000 bytes left and room for
        // 65536, this call takes 65536 and the next one the remaining 34464.
        const std::size_t n = std::min(size * items, t.upload_left);
        std::memcpy(buffer, t.upload, n);
        t.upload += n;
        t.upload_left -= n;
        self->m_remaining -= static_cast<std::int64_t>(n);
        ++t.progress;
        return n;
    }

    // libcurl passes one complete header line per call, including its line end and the empty line
    // that closes a block. Returning anything but the full length would abort the transfer.
    static std::size_t ReceiveHeader(char* data, std::size_t size, std::size_t items,
                                     void* client) {
        Transfer& t = *static_cast<CInternetClient*>(client)->m_request;
        const std::size_t length = size * items;
        ++t.progress;
        const std::string_view line(data, length);
        if (line.rfind("HTTP/", 0) == 0) {
            // A new header block (an interim 1xx block, or the final one).
            t.fields.clear();
            t.headers_done = false;
            t.code = 0;
            const std::size_t space = line.find(' ');
            // Needs three characters after the first space. For "HTTP/1.1 200 OK" the space is at
            // 8, and positions 9 to 11 give 2, 20, 200. A non-digit among them leaves the code at
            // 0, so the block never counts as the final one.
            if (space != std::string_view::npos && line.size() >= space + 4) {
                int code = 0;
                for (std::size_t i = space + 1; i < space + 4; ++i) {
                    if (line[i] < '0' || line[i] > '9') {
                        code = 0;
                        break;
                    }
                    code = code * 10 + (line[i] - '0');
                }
                t.code = code;
            }
            return length;
        }
        const std::string_view text = Trim(line);
        if (text.empty()) {
            if (t.code >= 200)
                t.headers_done = true;
            return length;
        }
        const std::size_t colon = text.find(':');
        if (colon != std::string_view::npos && colon > 0)
            t.fields.emplace_back(std::string(Trim(text.substr(0, colon))),
                                  std::string(Trim(text.substr(colon + 1))));
        return length;
    }

    // Takes one piece of the body while the previous one has been read;
    // otherwise pauses the receiving side, so that no more than one piece is
    // held.
    static std::size_t ReceiveBody(char* data, std::size_t size, std::size_t items, void* client) {
        Transfer& t = *static_cast<CInternetClient*>(client)->m_request;
        // The piece refused here is not lost: libcurl keeps it and delivers it again once Unpause
        // lifts the pause.
        if (t.BodyLeft() > 0) {
            t.recv_paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        // Copied, because libcurl's buffer is valid only during the callback.
        t.body.assign(data, size * items);
        t.body_pos = 0;
        ++t.progress;
        return size * items;
    }
};

namespace {

// The client's error for a transfer that ended with a libcurl error.
std::uint32_t TransferError(CURLcode code, CURL* easy) {
    // Groups libcurl's many codes into the client's few. The easy handle is needed only for
    // certificate failures, where the verify result tells a wrong name, a wrong date and an
    // untrusted chain apart, so this must run before the request is dropped.
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return inet_error::kTimeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return inet_error::kNameNotResolved;
    case CURLE_COULDNT_CONNECT:
        return inet_error::kCannotConnect;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
        return inet_error::kConnectionReset;
    case CURLE_PARTIAL_FILE:
        return inet_error::kConnectionAborted;
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL: // an answer that is not HTTP/1.x
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return inet_error::kInvalidServerResponse;
    case CURLE_URL_MALFORMAT:
        return inet_error::kInvalidUrl;
    case CURLE_OUT_OF_MEMORY:
        return platform::winerr::NotEnoughMemory;
    case CURLE_PEER_FAILED_VERIFICATION: {
        long verify = X509_V_OK;
        curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify);
        // No error of the chain itself (libcurl checks the host name after
        // the chain and leaves the result unspecified then): the host name is
        // not the certificate's.
        if (verify == X509_V_OK || verify == X509_V_ERR_UNSPECIFIED ||
            verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH)
            return inet_error::kCertificateNameInvalid;
        if (verify == X509_V_ERR_CERT_HAS_EXPIRED || verify == X509_V_ERR_CERT_NOT_YET_VALID)
            return inet_error::kCertificateDateInvalid;
        return inet_error::kInvalidCa;
    }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_ENGINE_INITFAILED:
        return inet_error::kSecurityChannelError;
    default:
        return inet_error::kInternalError;
    }
}

} // namespace

// The timeout is taken from the global setting once, at construction, so a later change affects
// only new clients. If the share cannot be made, the client still exists but Connect refuses to
// work; the next client constructed tries again.
CInternetClient::CInternetClient()
    : m_timeout(g_inet_timeout > 0 ? g_inet_timeout : kInternetDefaultTimeoutMs) {
    std::lock_guard<std::mutex> lock(g_share_lock);
    ++g_client_count;
    if (g_share == nullptr) {
        g_share = curl_share_init();
        if (g_share != nullptr) {
            curl_share_setopt(g_share, CURLSHOPT_LOCKFUNC, LockShareData);
            curl_share_setopt(g_share, CURLSHOPT_UNLOCKFUNC, UnlockShareData);
            // Only TLS sessions are shared, which lets a new connection to a known host resume its
            // session even from another client. Connections and cookies stay separate.
            curl_share_setopt(g_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        }
    }
    if (g_share == nullptr)
        m_lastError = platform::winerr::NotEnoughMemory;
}

CInternetClient::~CInternetClient() {
    // Drops the request without CloseRequest's wait for a response, so destruction does not wait
    // for the peer. It also has to come before the share's cleanup, which libcurl refuses while an
    // easy handle still uses the share.
    DropRequest();
    DropConnection();
    std::lock_guard<std::mutex> lock(g_share_lock);
    if (--g_client_count == 0 && g_share != nullptr) {
        curl_share_cleanup(g_share);
        g_share = nullptr;
    }
}

bool CInternetClient::SharedHandleOpen() {
    std::lock_guard<std::mutex> lock(g_share_lock);
    return g_share != nullptr;
}

// Returns false in every case, so that callers can record the error and leave in one statement.
bool CInternetClient::Fail(std::uint32_t error) {
    m_lastError = error;
    return false;
}

void CInternetClient::DropRequest() {
    m_request.reset();
}

// Closes the socket only if no request has taken it; one handed to libcurl is closed with its
// transfer.
void CInternetClient::DropConnection() {
    if (m_socket >= 0)
        ::close(m_socket);
    m_socket = -1;
    m_connected = false;
}

// Finishes the previous request, parses the URL into the fields OpenRequest builds from, then
// resolves and connects. GetStatus also calls this for redirects, so after one the client's URL,
// host and address are those of the redirect's target. m_connected becomes true only at the very
// end.
bool CInternetClient::Connect(const std::string& url) {
    CloseRequest();
    DropConnection();
    {
        std::lock_guard<std::mutex> lock(g_share_lock);
        if (g_share == nullptr)
            return Fail(platform::winerr::NotEnoughMemory);
    }

    UrlPtr parsed(curl_url());
    if (!parsed)
        return Fail(platform::winerr::NotEnoughMemory);
    // The flag lets schemes unknown to libcurl through the parser, so that they are reported as an
    // unrecognized scheme below and not as an invalid URL.
    if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
        CURLUE_OK)
        return Fail(inet_error::kInvalidUrl);
    const std::string scheme = UrlPart(parsed.get(), CURLUPART_SCHEME);
    if (scheme != "http" && scheme != "https")
        return Fail(inet_error::kUnrecognizedScheme);
    m_secure = scheme == "https";
    m_url = url;
    m_host = UrlPart(parsed.get(), CURLUPART_HOST);
    // The flag supplies 80 or 443 when the URL names no port. If no text comes back, atoi gives 0,
    // which the range check below rejects.
    m_port = std::atoi(UrlPart(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).c_str());
    // Decoded here because libcurl takes the credentials as plain text: "%40" in the URL becomes
    // "@".
    m_user = UrlPart(parsed.get(), CURLUPART_USER, CURLU_URLDECODE);
    m_password = UrlPart(parsed.get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
    m_object = UrlPart(parsed.get(), CURLUPART_PATH);
    const std::string query = UrlPart(parsed.get(), CURLUPART_QUERY);
    if (!query.empty())
        m_object += "?" + query;
    if (m_object.size() > kInternetMaxObject)
        m_object.resize(kInternetMaxObject);
    if (m_host.empty() || m_port <= 0 || m_port > 65535)
        return Fail(inet_error::kInvalidUrl);

    // Resolve the host and connect to its addresses in turn.
    std::string name = m_host;
    // An IPv6 literal has brackets in a URL, but getaddrinfo wants it without them. m_host keeps
    // them, since OpenRequest builds URLs from it.
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name.c_str(), std::to_string(m_port).c_str(), &hints, &found) != 0 ||
        found == nullptr)
        return Fail(inet_error::kNameNotResolved);
    // One deadline for all addresses, started after the name lookup, which it does not limit. With
    // a timeout of 30000 ms and a first address that refuses after 2 s, the second has 28 s left.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(m_timeout);
    int err = ECONNREFUSED;
    for (const addrinfo* ai = found; ai != nullptr && m_socket < 0; ai = ai->ai_next) {
        m_socket = ConnectAddress(*ai, deadline);
        if (m_socket >= 0)
            m_address = NumericAddress(ai->ai_addr, ai->ai_addrlen);
        else
            err = errno;
        // A timeout normally means that the shared deadline is used up, so further addresses are
        // not tried. After a refusal the loop goes on with the next one.
        if (err == ETIMEDOUT)
            break;
    }
    ::freeaddrinfo(found);
    if (m_socket < 0)
        return Fail(err == ETIMEDOUT ? inet_error::kTimeout : inet_error::kCannotConnect);
    // Turns off Nagle's delay, so that a small head or body piece is sent without waiting for the
    // acknowledgement of earlier data.
    const int on = 1;
    ::setsockopt(m_socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    m_connected = true;
    return true;
}

// Returns once the connection is ready and the head is being sent, not when an answer has come.
// length is the exact body size announced to the peer; Write counts it down through m_remaining,
// and GetStatus fails while any of it is outstanding.
bool CInternetClient::OpenRequest(const char* verb, const char* headers, std::int64_t length) {
    // Waits for the answer to an earlier request if its status was not asked for yet, so one
    // request is finished before the next begins.
    CloseRequest();
    m_status = 0;
    if (!m_connected)
        return Fail(inet_error::kIncorrectHandleState);
    if (length < 0)
        return Fail(platform::winerr::InvalidParameter);
    m_verb = verb ? verb : "GET";
    m_headers = headers ? headers : "";
    m_length = length;
    m_remaining = length;

    // Held locally until fully set up, so the early returns free whatever handles exist.
    auto t = std::make_unique<Transfer>();
    t->multi = curl_multi_init();
    t->easy = curl_easy_init();
    if (!t->multi || !t->easy)
        return Fail(platform::winerr::NotEnoughMemory);
    CURL* easy = t->easy;

    // The header lines; libcurl's own Accept and Content-Type are left out
    // unless the caller gives them, and Expect is always empty.
    bool has_accept = false;
    bool has_type = false;
    std::string_view block = m_headers;
    // Takes one line per round, with LF or CRLF ends. The last line needs no line end, and empty
    // lines are skipped because they must not reach libcurl as headers.
    while (!block.empty()) {
        const std::size_t end = block.find('\n');
        const std::string_view line = Trim(block.substr(0, end));
        block = end == std::string_view::npos ? std::string_view() : block.substr(end + 1);
        if (line.empty())
            continue;
        const std::string_view name = Trim(line.substr(0, line.find(':')));
        has_accept = has_accept || EqualNoCase(name, "Accept");
        has_type = has_type || EqualNoCase(name, "Content-Type");
        t->header_list = curl_slist_append(t->header_list, std::string(line).c_str());
    }
    // A name with nothing after the colon tells libcurl to leave out the header it would otherwise
    // add itself.
    if (!has_accept)
        t->header_list = curl_slist_append(t->header_list, "Accept:");
    if (!has_type)
        t->header_list = curl_slist_append(t->header_list, "Content-Type:");
    t->header_list = curl_slist_append(t->header_list, "Expect:");

    // The port is always written out, so the URL and the CURLOPT_RESOLVE entry below name the same
    // host and port.
    const std::string target =
        std::string(m_secure ? "https://" : "http://") + m_host + ":" + std::to_string(m_port);
    curl_easy_setopt(easy, CURLOPT_URL, (target + m_object).c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // The connection goes to the URL's host itself, never through a proxy.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_USERAGENT, kInternetUserAgent);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->header_list);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_timeout));
    // Together with the next option this gives every request its own connection, so libcurl asks
    // OpenSocket for a socket instead of reusing an open one.
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    {
        std::lock_guard<std::mutex> lock(g_share_lock);
        curl_easy_setopt(easy, CURLOPT_SHARE, g_share);
    }
    // Not needed when the host is already the numeric address. Otherwise the pinned address keeps
    // later requests on the same peer; an IPv6 address gets brackets because colons separate the
    // entry's parts.
    if (!m_address.empty() && m_address != m_host && "[" + m_address + "]" != m_host) {
        // libcurl takes the address connected to, without resolving again.
        const std::string address =
            m_address.find(':') != std::string::npos ? "[" + m_address + "]" : m_address;
        t->resolve = curl_slist_append(
            nullptr, (m_host + ":" + std::to_string(m_port) + ":" + address).c_str());
        curl_easy_setopt(easy, CURLOPT_RESOLVE, t->resolve);
    }
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Transfer::OpenSocket);
    // libcurl keeps this pointer for the life of the transfer, so the client must stay at the same
    // place in memory while a request is open.
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &Transfer::SocketOptions);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, this);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Transfer::Prerequest);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::ReceiveHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::ReceiveBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    if (!m_user.empty() || !m_password.empty()) {
        curl_easy_setopt(easy, CURLOPT_USERNAME, m_user.c_str());
        curl_easy_setopt(easy, CURLOPT_PASSWORD, m_password.c_str());
    }
    if (m_secure) {
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        set_default_trust(easy);
    }
    // Any verb with a body uses libcurl's POST handling, and CUSTOMREQUEST changes only the word
    // sent: a PUT of 10 bytes is sent as "PUT" with Content-Length 10, fed by SendBody.
    if (m_verb == "POST" || length > 0) {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length));
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Transfer::SendBody);
        curl_easy_setopt(easy, CURLOPT_READDATA, this);
        if (m_verb != "POST")
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m_verb.c_str());
    } else if (m_verb == "HEAD") {
        // Besides sending HEAD, this tells libcurl not to expect a body; changing only the verb
        // would leave it waiting for the bytes that Content-Length announces.
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        if (m_verb != "GET")
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m_verb.c_str());
    }

    // Must come before the transfer runs, since the callbacks reach their Transfer through
    // m_request.
    m_request = std::move(t);
    if (curl_multi_add_handle(m_request->multi, easy) != CURLM_OK) {
        DropRequest();
        return Fail(inet_error::kInternalError);
    }
    // Send the head: wait until the connection (and its TLS handshake) is
    // made and the request goes out.
    if (!Drive([](const Transfer& r) { return r.prerequest; }, inet_error::kInternalError)) {
        DropRequest();
        return false;
    }
    return true;
}

// Returns when libcurl has taken the piece, which may be before the peer has it; the rest goes out
// while a later call drives the transfer. Without an open request it starts a POST whose whole
// length is count, so this one call then carries the entire body.
bool CInternetClient::Write(const void* bytes, std::uint32_t count) {
    if (!m_connected)
        return Fail(inet_error::kIncorrectHandleState);
    if (!m_request && !OpenRequest("POST", nullptr, count))
        return false;
    Transfer& t = *m_request;
    // Limits the piece to the announced length. With a length of 10 and 7 bytes written, a further
    // call with 5 takes 3, and the call after that takes none and still returns true.
    const std::uint64_t n = std::min<std::int64_t>(count, std::max<std::int64_t>(m_remaining, 0));
    if (n == 0)
        return true;
    // Set before Unpause, which lifts the send pause only when it sees bytes to send. libcurl
    // reads straight from the caller's memory, so the pointer is cleared again before returning,
    // on failure too.
    t.upload = static_cast<const char*>(bytes);
    t.upload_left = static_cast<std::size_t>(n);
    const bool written = Unpause() && Drive([](const Transfer& r) { return r.upload_left == 0; },
                                            inet_error::kConnectionAborted);
    t.upload = nullptr;
    t.upload_left = 0;
    return written;
}

// Waits for the final header block and follows redirects on the way, reconnecting for each. The
// result is kept until the next OpenRequest. Failures of the client itself also show as 500, with
// the cause in the last error, so a 500 need not come from the server.
int CInternetClient::GetStatus() {
    if (m_status != 0)
        return m_status;
    for (int redirects = 0;;) {
        const bool ended = [&] {
            if (!m_request)
                return Fail(inet_error::kIncorrectHandleState);
            if (m_remaining > 0) // the body was not written whole
                return Fail(inet_error::kIncorrectHandleState);
            return Drive([](const Transfer& r) { return r.headers_done; },
                         inet_error::kInvalidServerResponse);
        }();
        if (!ended) {
            DropRequest();
            m_status = 500;
            return m_status;
        }
        const Transfer& t = *m_request;
        const std::string* location = t.Field("Location");
        // 301 to 303 are followed by a GET (a HEAD stays one); 307 and 308
        // repeat the request, which only a request without a body can.
        const bool bodiless = m_length == 0 && m_verb != "POST";
        const bool follow = IsRedirect(t.code) && location != nullptr && !location->empty() &&
                            (t.code <= 303 || bodiless);
        if (!follow) {
            m_status = t.code;
            return m_status;
        }
        if (++redirects > kInternetMaxRedirects) {
            Fail(inet_error::kRedirectFailed);
            DropRequest();
            m_status = 500;
            return m_status;
        }
        // The next URL, relative to this one.
        UrlPtr next(curl_url());
        std::string next_url;
        if (next &&
            curl_url_set(next.get(), CURLUPART_URL, m_url.c_str(), CURLU_NON_SUPPORT_SCHEME) ==
                CURLUE_OK &&
            curl_url_set(next.get(), CURLUPART_URL, location->c_str(), CURLU_NON_SUPPORT_SCHEME) ==
                CURLUE_OK)
            next_url = UrlPart(next.get(), CURLUPART_URL);
        // Checked while m_secure still describes the current URL, because Connect overwrites it. A
        // step from https to http is refused, while one from http to https is followed.
        std::uint32_t refused = 0;
        if (next_url.empty())
            refused = inet_error::kInvalidUrl;
        else if (m_secure && UrlPart(next.get(), CURLUPART_SCHEME) != "https")
            refused = inet_error::kHttpsToHttpRedirect;
        if (refused != 0) {
            Fail(refused);
            DropRequest();
            m_status = 500;
            return m_status;
        }
        // These copies are needed because OpenRequest overwrites m_verb and m_headers, and t and
        // location end with the request dropped next.
        const std::string verb = t.code <= 303 && m_verb != "HEAD" ? "GET" : m_verb;
        const std::string headers = m_headers;
        // Dropped before Connect, whose CloseRequest would otherwise call GetStatus again for this
        // same request.
        DropRequest();
        if (!Connect(next_url) || !OpenRequest(verb.c_str(), headers.c_str(), 0)) {
            m_status = 500;
            return m_status;
        }
    }
}

// Copies one header field, or the status code, into buffer. For kHttpQueryCustom the buffer holds
// the wanted name on entry and is overwritten by the value. Needs a request whose final header
// block has come, so GetStatus or Read has to run first.
bool CInternetClient::QueryHeader(std::uint32_t level, void* buffer, std::uint32_t* size) {
    if (!m_request || !m_request->headers_done || buffer == nullptr || size == nullptr)
        return Fail(inet_error::kIncorrectHandleState);
    const Transfer& t = *m_request;
    const bool number = (level & kHttpQueryFlagNumber) != 0;
    std::string value;
    const std::string* field = nullptr;
    switch (level & ~kHttpQueryFlagNumber) {
    case kHttpQueryStatusCode:
        value = std::to_string(t.code);
        field = &value;
        break;
    case kHttpQueryContentType:
        field = t.Field("Content-Type");
        break;
    case kHttpQueryContentLength:
        field = t.Field("Content-Length");
        break;
    case kHttpQueryLocation:
        field = t.Field("Location");
        break;
    case kHttpQueryEtag:
        field = t.Field("ETag");
        break;
    case kHttpQueryCustom: {
        const char* name = static_cast<const char*>(buffer);
        // The length is bounded by *size, so the name need not end with a null when it fills the
        // buffer.
        field = t.Field(std::string_view(name, strnlen(name, *size)));
        break;
    }
    default:
        return Fail(platform::winerr::InvalidParameter);
    }
    if (field == nullptr)
        return Fail(inet_error::kHeaderNotFound);
    // A number is written as four raw bytes, not as text; a too small buffer fails with the needed
    // size in *size.
    if (number) {
        if (*size < sizeof(std::uint32_t)) {
            *size = sizeof(std::uint32_t);
            return Fail(platform::winerr::InsufficientBuffer);
        }
        char* end = nullptr;
        // strtoull reports overflow only through errno, so it has to be cleared first. The test
        // below also refuses trailing text ("12a"), values above 32 bits ("4294967296") and a
        // minus sign, which strtoull would accept and wrap around.
        errno = 0;
        const unsigned long long parsed = std::strtoull(field->c_str(), &end, 10);
        if (field->empty() || *end != '\0' || errno != 0 || parsed > 0xFFFFFFFFull ||
            field->front() == '-')
            return Fail(inet_error::kInvalidServerResponse);
        const auto out = static_cast<std::uint32_t>(parsed);
        std::memcpy(buffer, &out, sizeof out);
        *size = sizeof out;
        return true;
    }
    // On failure *size includes the terminating null, on success it does not. "text/html" in a
    // buffer of 9 fails and asks for 10; with 10 it fits and *size becomes 9.
    if (field->size() + 1 > *size) {
        *size = static_cast<std::uint32_t>(field->size() + 1);
        return Fail(platform::winerr::InsufficientBuffer);
    }
    std::memcpy(buffer, field->c_str(), field->size() + 1);
    *size = static_cast<std::uint32_t>(field->size());
    return true;
}

// Delivers at most kInternetReadSize bytes per call, so buffer must hold that many. True with
// count 0 is the end of the body. Without an open request it starts a GET of the connected URL's
// object.
bool CInternetClient::Read(void* buffer, std::uint32_t& count) {
    count = 0;
    if (!m_request && !OpenRequest("GET", "Accept: text/*\r\nAccept-Language: en-gb\r\n", 0))
        return false;
    const int status = GetStatus();
    if (status < 200 || status > 299 || !m_request)
        return false;
    Transfer& t = *m_request;
    // Goes to the network only when the held piece is used up. Unpause comes first, because a
    // paused receiver would never bring the next piece.
    if (t.BodyLeft() == 0 && !t.done) {
        if (!Unpause() || !Drive([](const Transfer& r) { return r.BodyLeft() > 0 || r.done; },
                                 inet_error::kInternalError))
            return false;
    }
    // Drive returns true here for a transfer that ended badly too, since done satisfies the
    // condition. Checking the result only once no bytes are left lets the caller have all that
    // arrived before the error.
    if (t.BodyLeft() == 0 && t.done && t.result != CURLE_OK)
        return Fail(TransferError(t.result, t.easy));
    const std::size_t n = std::min<std::size_t>(t.BodyLeft(), kInternetReadSize);
    std::memcpy(buffer, t.body.data() + t.body_pos, n);
    t.body_pos += n;
    if (t.BodyLeft() == 0) {
        t.body.clear();
        t.body_pos = 0;
    }
    count = static_cast<std::uint32_t>(n);
    return true;
}

// Waits for the response head if the status is not known yet, so the peer's answer is seen before
// the connection goes; a body not yet read is discarded. With a body not fully written, GetStatus
// fails at once instead of waiting. Reports true even when the request failed.
bool CInternetClient::CloseRequest() {
    if (m_request) {
        GetStatus();
        DropRequest();
    }
    return true;
}

// Brings libcurl's pause state in line with the data at hand: receiving stays paused while a piece
// is unread, sending while there is nothing to send.
bool CInternetClient::Unpause() {
    Transfer& t = *m_request;
    const bool recv_paused = t.recv_paused && t.BodyLeft() > 0;
    const bool send_paused = t.send_paused && t.upload_left == 0;
    if (recv_paused == t.recv_paused && send_paused == t.send_paused)
        return true;
    // Stored before the call below, because curl_easy_pause can run the callbacks at once, and
    // these may set a pause flag again.
    t.recv_paused = recv_paused;
    t.send_paused = send_paused;
    // libcurl replaces both directions with the mask, so a side that should stay paused has to be
    // named again.
    const int mask = (recv_paused ? CURLPAUSE_RECV : 0) | (send_paused ? CURLPAUSE_SEND : 0);
    if (curl_easy_pause(t.easy, mask) != CURLE_OK)
        return Fail(inet_error::kInternalError);
    return true;
}

// Runs the transfer until reached() holds. Each wait for the peer is limited by
// the timeout, counted from the last movement of bytes. A transfer that ends
// first fails with its own error, or with error_when_done when it ended well.
bool CInternetClient::Drive(bool (*reached)(const Transfer&), std::uint32_t error_when_done) {
    Transfer& t = *m_request;
    const auto timeout = std::chrono::milliseconds(m_timeout);
    Clock::time_point deadline = Clock::now() + timeout;
    // Only the header, body and upload callbacks raise progress. Connecting and the TLS handshake
    // do not, so they must fit into one timeout together, while a long body may take far longer as
    // long as bytes keep coming.
    std::uint64_t seen = t.progress;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(t.multi, &running) != CURLM_OK)
            return Fail(inet_error::kInternalError);
        int queued = 0;
        // Emptied before the checks below, so that they see a transfer that ended in this very
        // round.
        while (CURLMsg* message = curl_multi_info_read(t.multi, &queued)) {
            if (message->msg == CURLMSG_DONE) {
                t.done = true;
                t.result = message->data.result;
            }
        }
        // Tested before done: a short response can reach the goal and end in the same round, and
        // that counts as success.
        if (reached(t))
            return true;
        if (t.done)
            return Fail(t.result != CURLE_OK ? TransferError(t.result, t.easy) : error_when_done);
        const Clock::time_point now = Clock::now();
        if (t.progress != seen) {
            seen = t.progress;
            deadline = now + timeout;
        }
        if (now >= deadline)
            return Fail(inet_error::kTimeout);
        // The cast rounds down, so the added millisecond keeps 0.4 ms from becoming a wait of 0
        // and the loop from spinning. The poll also returns early on socket activity or libcurl's
        // own timers.
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        if (curl_multi_poll(t.multi, nullptr, 0, static_cast<int>(wait), nullptr) != CURLM_OK)
            return Fail(inet_error::kInternalError);
    }
}
