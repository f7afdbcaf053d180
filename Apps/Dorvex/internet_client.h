// CInternetClient: the daemon's HTTP and HTTPS client, one per exchange, made
// on the caller's stack. It posts requests to another daemon (forward mode),
// to the daemon running on this machine (-b, -r) and to the update service.
//
// An exchange reads as: Connect (the URL's host and port; a real TCP
// connection), OpenRequest (verb, header lines, body length; the request head
// goes out), Write (the body, in as many pieces as the caller likes),
// GetStatus (waits for the response head), QueryHeader, Read (the body in
// pieces of at most kInternetReadSize bytes), CloseRequest. Every wait for the
// peer is limited by the client's timeout, counted from the last bytes that
// moved; a timeout fails with kInetTimeout.
//
// Failures are kept as Windows-numbered errors (LastError): the WinInet
// numbers of the inet_error table, or a general Windows error.
//
// Only http and https are spoken. HTTPS always verifies the peer's certificate
// chain and host name against OpenSSL's default certificate file and folder
// (SSL_CERT_FILE and SSL_CERT_DIR name others). Redirects (301, 302, 303, 307,
// 308) are followed at most kInternetMaxRedirects times and never from https
// to http; 301 to 303 turn a request with a body into a GET, and 307 and 308
// are followed only by a request without a body (the body has gone and is not
// kept), else their status is the answer.
//
// The clients of the process share one transfer share (TLS sessions), made
// by the first client and released by the last. libcurl's global set-up is
// the program's (main) and runs before any client exists.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

// Error numbers of the client (WinInet's).
namespace inet_error {
inline constexpr std::uint32_t kTimeout = 12002;
inline constexpr std::uint32_t kInternalError = 12004;
inline constexpr std::uint32_t kInvalidUrl = 12005;
inline constexpr std::uint32_t kUnrecognizedScheme = 12006;
inline constexpr std::uint32_t kNameNotResolved = 12007;
inline constexpr std::uint32_t kIncorrectHandleState = 12019;
inline constexpr std::uint32_t kCannotConnect = 12029;
inline constexpr std::uint32_t kConnectionAborted = 12030;
inline constexpr std::uint32_t kConnectionReset = 12031;
inline constexpr std::uint32_t kCertificateDateInvalid = 12037;
inline constexpr std::uint32_t kCertificateNameInvalid = 12038;
inline constexpr std::uint32_t kHttpsToHttpRedirect = 12042;
inline constexpr std::uint32_t kInvalidCa = 12045;
inline constexpr std::uint32_t kHeaderNotFound = 12150;
inline constexpr std::uint32_t kInvalidServerResponse = 12152;
inline constexpr std::uint32_t kRedirectFailed = 12156;
inline constexpr std::uint32_t kSecurityChannelError = 12157;
} // namespace inet_error

// Information levels of QueryHeader (WinInet's numbers). With
// kHttpQueryFlagNumber the value is given as a 32-bit unsigned number.
inline constexpr std::uint32_t kHttpQueryContentType = 1;
inline constexpr std::uint32_t kHttpQueryContentLength = 5;
inline constexpr std::uint32_t kHttpQueryStatusCode = 19;
inline constexpr std::uint32_t kHttpQueryLocation = 33;
inline constexpr std::uint32_t kHttpQueryEtag = 54;
inline constexpr std::uint32_t kHttpQueryCustom = 65; // the buffer holds the header's name
inline constexpr std::uint32_t kHttpQueryFlagNumber = 0x20000000;

inline constexpr char kInternetUserAgent[] = "Dorvex/2.33.0.62179";
// The timeout of a client when the daemon's setting gives none.
inline constexpr int kInternetDefaultTimeoutMs = 10000;
// The most bytes one Read gives.
inline constexpr std::uint32_t kInternetReadSize = 4096;
// The longest object (path and query) taken from a URL; the rest is cut.
inline constexpr std::size_t kInternetMaxObject = 1023;
inline constexpr int kInternetMaxRedirects = 5;

class CInternetClient {
public:
    // Takes the timeout (g_inet_timeout when above 0, else the default) and
    // counts the client; the first client makes the shared transfer share.
    CInternetClient();
    // Closes the request and the connection; the last client releases the
    // share.
    ~CInternetClient();
    CInternetClient(const CInternetClient&) = delete;
    CInternetClient& operator=(const CInternetClient&) = delete;

    // Closes an open request and connection, splits the URL (http or https;
    // user name and password are sent as basic credentials), and connects to
    // its host and port. True when connected.
    bool Connect(const std::string& url);
    // Opens a request on the connection and sends its head: the verb, the
    // header lines (CR LF separated, or null), the user agent, an empty
    // "Expect:" so that a body is sent at once, and the content length when
    // length is above 0 or the verb is POST. A negative length is refused.
    bool OpenRequest(const char* verb, const char* headers, std::int64_t length);
    // Sends body bytes, at most the declared length still to be written.
    // Without an open request, a POST without headers and with count as its
    // length is opened first.
    bool Write(const void* bytes, std::uint32_t count);
    // The HTTP status of the response, following redirects; 500 when there is
    // none (the error is kept and the request closed). Later calls answer the
    // stored status.
    int GetStatus();
    // Copies a header of the response (WinInet information level, optionally
    // with kHttpQueryFlagNumber) into buffer, *size bytes long; on success
    // *size is the text's length (without its terminating NUL) or 4 for a
    // number. A buffer too small fails with 122 and *size the bytes needed; a
    // missing header fails with kHeaderNotFound.
    bool QueryHeader(std::uint32_t level, void* buffer, std::uint32_t* size);
    // Reads the next piece of the body, at most kInternetReadSize bytes, into
    // buffer (at least that long); count 0 means the end. Without an open
    // request, a GET is opened first. False unless the status is 2xx, or when
    // the body cannot be read.
    bool Read(void* buffer, std::uint32_t& count);
    // Ends an open request (GetStatus) and closes it. True when no request is
    // open afterwards.
    bool CloseRequest();

    // The error of the last failure, 0 while there was none.
    std::uint32_t LastError() const { return m_lastError; }
    int Timeout() const { return m_timeout; }

    // Whether the process-wide share exists (while any client exists).
    static bool SharedHandleOpen();

private:
    struct Transfer;
    friend struct Transfer;

    bool Fail(std::uint32_t error);
    bool Drive(bool (*reached)(const Transfer&), std::uint32_t error_when_done);
    bool Unpause();
    void DropRequest();
    void DropConnection();

    // The connection: a TCP socket connected to the URL's host and port until
    // a request takes it over (-1 then).
    int m_socket = -1;
    bool m_connected = false;
    bool m_secure = false;
    std::string m_url;
    std::string m_host;    // as in the URL (an IPv6 address in brackets)
    std::string m_address; // the numeric address connected to
    int m_port = 0;
    std::string m_user;
    std::string m_password;
    std::string m_object;
    // The request, and what is needed to repeat it on a redirect.
    std::unique_ptr<Transfer> m_request;
    std::string m_verb;
    std::string m_headers;
    std::int64_t m_length = 0;
    int m_status = 0;
    std::int64_t m_remaining = 0;
    int m_timeout;
    std::uint32_t m_lastError = 0;
};
