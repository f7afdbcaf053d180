// The HTTP client against a capture server started by the test (plain and
// with TLS): what goes out, the pieces that come back, headers, redirects,
// connection and certificate failures, and malformed answers.
#include "internet_client.h"

#include "daemon_config.h"

#include "support/capture_server.h"
#include "support/temp_folder.h"
#include "support/test_certificates.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

class InternetClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // g_inet_timeout is a global that would carry a value over from an earlier test. With 0 a
        // new client takes kInternetDefaultTimeoutMs, as the first test checks.
        g_inet_timeout = 0;
        ASSERT_NE(server_.port(), 0);
    }

    // Reads the whole body; false when a read fails.
    static bool ReadAll(CInternetClient& client, std::string& body,
                        std::vector<std::uint32_t>* pieces = nullptr) {
        // Read is given no buffer size, so the buffer must hold at least kInternetReadSize bytes.
        // The 16 extra ones leave room for a piece that is slightly too long, which the test can
        // then report by its count.
        char buffer[kInternetReadSize + 16];
        for (;;) {
            std::uint32_t count = 0;
            if (!client.Read(buffer, count))
                return false;
            // A successful read of zero bytes is the end of the body; a failed read returns false
            // instead. Bytes appended before a failure stay in body, which MalformedAnswers relies
            // on.
            if (count == 0)
                return true;
            if (pieces)
                pieces->push_back(count);
            body.append(buffer, count);
        }
    }

    CaptureServer server_;
};

TEST_F(InternetClientTest, ReadWithoutARequestGetsTheBodyInPiecesOfAtMost4096Bytes) {
    CInternetClient client;
    EXPECT_EQ(client.Timeout(), kInternetDefaultTimeoutMs);
    ASSERT_TRUE(client.Connect(server_.Url("/reply?size=10000")));
    std::string body;
    std::vector<std::uint32_t> pieces;
    ASSERT_TRUE(ReadAll(client, body, &pieces)) << client.LastError();
    EXPECT_EQ(body, CapturePattern(10000));
    // 10000 bytes in pieces of at most 4096 need three reads or more: 4096 + 4096 + 1808. The
    // network may split them further, so only the lower bound is fixed.
    EXPECT_GE(pieces.size(), 3u);
    for (std::uint32_t piece : pieces)
        EXPECT_LE(piece, kInternetReadSize);
    EXPECT_EQ(client.GetStatus(), 200);
    EXPECT_EQ(client.LastError(), 0u);

    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/reply?size=10000");
    EXPECT_EQ(requests[0].Header("Accept"), "text/*");
    EXPECT_EQ(requests[0].Header("Accept-Language"), "en-gb");
    EXPECT_EQ(requests[0].Header("User-Agent"), "Dorvex/2.33.0.62179");
}

TEST_F(InternetClientTest, BodyWrittenInPiecesUpToTheDeclaredLength) {
    CInternetClient client;
    ASSERT_TRUE(client.Connect(server_.Url("/pieces")));
    // The declared length of 10 governs the body, not the sum of the writes. After 4 bytes 6 are
    // left, so the second write sends efghij and drops KLMN. Write returns true in all three
    // calls, so true does not mean that every byte passed went out.
    ASSERT_TRUE(client.OpenRequest("PUT", "X-One: 1\r\nX-Two: 2", 10));
    ASSERT_TRUE(client.Write("abcd", 4));
    ASSERT_TRUE(client.Write("efghijKLMN", 10)); // only 6 of these are declared
    EXPECT_TRUE(client.Write("more", 4));        // nothing is left to write
    EXPECT_EQ(client.GetStatus(), 200);
    EXPECT_TRUE(client.CloseRequest());

    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_EQ(requests[0].body, "abcdefghij");
    EXPECT_EQ(requests[0].Header("Content-Length"), "10");
    EXPECT_EQ(requests[0].Header("X-One"), "1");
    EXPECT_EQ(requests[0].Header("X-Two"), "2");
    EXPECT_EQ(requests[0].Header("Expect"), "(none)");
    EXPECT_EQ(requests[0].Header("Content-Type"), "(none)");
}

TEST_F(InternetClientTest, RequestEndedBeforeItsBodyWasWrittenHasNoStatus) {
    CInternetClient client;
    ASSERT_TRUE(client.Connect(server_.Url("/short")));
    ASSERT_TRUE(client.OpenRequest("POST", nullptr, 10));
    ASSERT_TRUE(client.Write("abc", 3));
    // Only 3 of the 10 declared bytes were written, so there is no answer to read. 500 is then the
    // client's own value, not one from the server; LastError tells the two apart.
    EXPECT_EQ(client.GetStatus(), 500);
    EXPECT_EQ(client.LastError(), inet_error::kIncorrectHandleState);
    EXPECT_EQ(client.GetStatus(), 500) << "the stored status";
}

TEST_F(InternetClientTest, QueryHeader) {
    CInternetClient client;
    char probe[8];
    std::uint32_t probe_size = sizeof probe;
    EXPECT_FALSE(client.QueryHeader(kHttpQueryStatusCode, probe, &probe_size));
    EXPECT_EQ(client.LastError(), inet_error::kIncorrectHandleState) << "no request yet";

    // The capture server builds its answer from the query: size=12 gives the Content-Length, each
    // header= adds a field, and %22 stands for a quote, so the ETag arrives with its quotes.
    ASSERT_TRUE(client.Connect(server_.Url(
        "/h?size=12&header=X-QZMail-Active:Yes&header=ETag:%22ABCDEF%22&header=X-Bad:12x")));
    ASSERT_TRUE(client.OpenRequest("GET", nullptr, 0));
    ASSERT_EQ(client.GetStatus(), 200);

    struct Case {
        const char* what;
        std::uint32_t level;
        const char* custom; // the name of a custom header
        std::uint32_t size;
        bool ok;
        std::string text;         // the text copied (ok) or expected error
        std::uint32_t error;      // when not ok
        std::uint32_t size_after; // *size afterwards
    };
    // The size goes in as the buffer's capacity and comes back as the text length. "ABCDEF" with
    // its quotes has 8 characters and needs 9 with the terminator: capacity 9 succeeds and returns
    // 8, capacity 8 fails and returns the 9 needed. The other failures leave the size at 100.
    const Case cases[] = {
        {"custom", kHttpQueryCustom, "x-qzmail-active", 100, true, "Yes", 0, 3},
        {"etag keeps its quotes", kHttpQueryEtag, nullptr, 100, true, "\"ABCDEF\"", 0, 8},
        {"content length", kHttpQueryContentLength, nullptr, 100, true, "12", 0, 2},
        {"status", kHttpQueryStatusCode, nullptr, 100, true, "200", 0, 3},
        {"exactly fits", kHttpQueryEtag, nullptr, 9, true, "\"ABCDEF\"", 0, 8},
        {"one byte short", kHttpQueryEtag, nullptr, 8, false, "", 122, 9},
        {"missing", kHttpQueryCustom, "X-Absent", 100, false, "", inet_error::kHeaderNotFound, 100},
        {"missing location", kHttpQueryLocation, nullptr, 100, false, "",
         inet_error::kHeaderNotFound, 100},
        {"unknown level", 9999, nullptr, 100, false, "", 87, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The buffer works both ways: for a custom header it holds the name on entry and the value
        // on return. It is new for each row, so no text of an earlier row is left to pass the
        // comparison.
        char buffer[128] = {};
        if (c.custom)
            std::snprintf(buffer, sizeof buffer, "%s", c.custom);
        std::uint32_t size = c.size;
        EXPECT_EQ(client.QueryHeader(c.level, buffer, &size), c.ok);
        EXPECT_EQ(size, c.size_after);
        if (c.ok)
            EXPECT_EQ(std::string(buffer), c.text);
        else
            EXPECT_EQ(client.LastError(), c.error);
    }

    // As numbers.
    std::uint32_t number = 0;
    // With the number flag the value is stored as a 32-bit integer, so the size is the 4 bytes of
    // the integer and not the 2 characters of "12".
    std::uint32_t size = sizeof number;
    ASSERT_TRUE(client.QueryHeader(kHttpQueryContentLength | kHttpQueryFlagNumber, &number, &size));
    EXPECT_EQ(number, 12u);
    EXPECT_EQ(size, 4u);
    // An array that can be written to, since the name is passed in the result buffer. The value
    // 12x starts with digits but is refused as a whole, not cut down to 12.
    char name[] = "X-Bad";
    size = sizeof name;
    EXPECT_FALSE(client.QueryHeader(kHttpQueryCustom | kHttpQueryFlagNumber, name, &size));
    EXPECT_EQ(client.LastError(), inet_error::kInvalidServerResponse);
}

TEST_F(InternetClientTest, ConnectFailures) {
    ClosedPort closed;
    struct Case {
        std::string url;
        std::uint32_t error;
    };
    // The first four fail on the text of the URL. The last two are well formed and reach for a
    // port with no listener, by address and by name, so Connect itself reports a server that
    // cannot be reached.
    const Case cases[] = {
        {"ftp://127.0.0.1/file", inet_error::kUnrecognizedScheme},
        {"gopher://127.0.0.1/x", inet_error::kUnrecognizedScheme},
        {"not a url", inet_error::kInvalidUrl},
        {"http://", inet_error::kInvalidUrl},
        {"http://127.0.0.1:" + std::to_string(closed.port()) + "/raw", inet_error::kCannotConnect},
        {"http://localhost:" + std::to_string(closed.port()) + "/raw", inet_error::kCannotConnect},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        CInternetClient client;
        EXPECT_FALSE(client.Connect(c.url));
        EXPECT_EQ(client.LastError(), c.error);
        // Nothing is open: every later step fails.
        EXPECT_FALSE(client.OpenRequest("POST", nullptr, 1));
        EXPECT_FALSE(client.Write("x", 1));
        EXPECT_EQ(client.GetStatus(), 500);
    }
}

TEST_F(InternetClientTest, ClientsShareOneHandleThatTheLastOneCloses) {
    // The handle belongs to the process, so this holds only if no client of another test is still
    // alive.
    EXPECT_FALSE(CInternetClient::SharedHandleOpen());
    {
        CInternetClient first;
        EXPECT_TRUE(CInternetClient::SharedHandleOpen());
        {
            CInternetClient second;
            // The two clients overlap in each step and are read in the opposite order, so any
            // request state kept in the shared handle would mix the bodies. 5000 bytes are more
            // than one read can bring.
            ASSERT_TRUE(first.Connect(server_.Url("/a")));
            ASSERT_TRUE(second.Connect(server_.Url("/b?size=5000")));
            ASSERT_TRUE(first.OpenRequest("GET", nullptr, 0));
            ASSERT_TRUE(second.OpenRequest("GET", nullptr, 0));
            std::string a, b;
            EXPECT_TRUE(ReadAll(second, b));
            EXPECT_TRUE(ReadAll(first, a));
            EXPECT_EQ(a, "ok");
            EXPECT_EQ(b, CapturePattern(5000));
        }
        EXPECT_TRUE(CInternetClient::SharedHandleOpen());
    }
    EXPECT_FALSE(CInternetClient::SharedHandleOpen());
}

TEST_F(InternetClientTest, Redirects) {
    struct Case {
        const char* what;
        std::string target;
        const char* verb;
        int status;
        std::uint32_t error;
        std::vector<std::string> seen; // method and target of each request
    };
    // %3F and %3D keep the ? and = of the inner target from being read as part of the outer query.
    // Decoded, the location is /final?body=done, and a status added later with & belongs to the
    // outer one.
    const std::string to_ok = "/moved?location=" + std::string("/final%3Fbody%3Ddone");
    // Five redirects are the limit. chain=5 takes six requests, the first and five more, and ends
    // at chain=0. chain=6 would need a sixth redirect: the client stops after the answer to
    // chain=1 and reports 500 with kRedirectFailed. A 302 or 303 turns a POST into a GET, while a
    // 307 to a POST is handed to the caller.
    const Case cases[] = {
        {"five redirects are followed",
         "/c?chain=5",
         "GET",
         200,
         0,
         {"GET /c?chain=5", "GET /c?chain=4", "GET /c?chain=3", "GET /c?chain=2", "GET /c?chain=1",
          "GET /c?chain=0"}},
        {"a sixth is not",
         "/c?chain=6",
         "GET",
         500,
         inet_error::kRedirectFailed,
         {"GET /c?chain=6", "GET /c?chain=5", "GET /c?chain=4", "GET /c?chain=3", "GET /c?chain=2",
          "GET /c?chain=1"}},
        {"a POST continues as a GET",
         to_ok + "&status=302",
         "POST",
         200,
         0,
         {"POST " + to_ok + "&status=302", "GET /final?body=done"}},
        {"303 too",
         to_ok + "&status=303",
         "POST",
         200,
         0,
         {"POST " + to_ok + "&status=303", "GET /final?body=done"}},
        {"307 of a GET repeats it",
         to_ok + "&status=307",
         "GET",
         200,
         0,
         {"GET " + to_ok + "&status=307", "GET /final?body=done"}},
        {"307 of a POST is the answer",
         to_ok + "&status=307",
         "POST",
         307,
         0,
         {"POST " + to_ok + "&status=307"}},
        {"a redirect without a location is the answer",
         "/x?status=302",
         "GET",
         302,
         0,
         {"GET /x?status=302"}},
        {"to another scheme",
         "/x?status=302&location=ftp://127.0.0.1/x",
         "GET",
         500,
         inet_error::kUnrecognizedScheme,
         {"GET /x?status=302&location=ftp://127.0.0.1/x"}},
    };
    // The fixture's server collects the requests of all rows, so before is the index of this row's
    // first one.
    std::size_t before = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CInternetClient client;
        ASSERT_TRUE(client.Connect(server_.Url(c.target)));
        const bool post = std::string(c.verb) == "POST";
        ASSERT_TRUE(client.OpenRequest(c.verb, "X-Kept: yes\r\n", post ? 4 : 0));
        if (post) {
            ASSERT_TRUE(client.Write("body", 4));
        }
        EXPECT_EQ(client.GetStatus(), c.status);
        EXPECT_EQ(client.LastError(), c.error);
        if (c.status == 200) {
            std::string body;
            EXPECT_TRUE(ReadAll(client, body));
            EXPECT_EQ(body, c.target.rfind("/c", 0) == 0 ? "ok" : "done");
        }
        const auto requests = server_.Requests();
        ASSERT_EQ(requests.size(), before + c.seen.size());
        for (std::size_t i = 0; i < c.seen.size(); ++i) {
            const CapturedRequest& r = requests[before + i];
            EXPECT_EQ(r.method + " " + r.target, c.seen[i]);
            EXPECT_EQ(r.Header("X-Kept"), "yes");
            EXPECT_EQ(r.body, i == 0 && post ? "body" : "");
        }
        before = requests.size();
    }
}

TEST_F(InternetClientTest, MalformedAnswers) {
    struct Case {
        const char* what;
        std::string raw;
        int status;            // of GetStatus
        std::uint32_t error;   // after GetStatus, or after reading the body
        const char* body_read; // the body read before a failure, or null when none is read
    };
    // Where the fault lies decides which call reports it. A broken head fails in GetStatus with
    // 500. A broken body lets GetStatus return 200 and fails in a later Read: the server declares
    // 10 bytes and sends 3, or follows a good chunk of 3 with the size zz, which is not
    // hexadecimal. An interim 100 is skipped for the final 201.
    const Case cases[] = {
        {"no answer at all", "", 500, inet_error::kInvalidServerResponse, nullptr},
        {"not HTTP", "hello there\r\n\r\n", 500, inet_error::kInvalidServerResponse, nullptr},
        {"a status that is not a number", "HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n", 500,
         inet_error::kInvalidServerResponse, nullptr},
        {"head cut off", "HTTP/1.1 200 OK\r\nContent-Le", 500, inet_error::kInvalidServerResponse,
         nullptr},
        {"bad content length", "HTTP/1.1 200 OK\r\nContent-Length: many\r\n\r\nabc", 500,
         inet_error::kInvalidServerResponse, nullptr},
        {"body shorter than declared", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 200,
         inet_error::kConnectionAborted, "abc"},
        {"bad chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\n",
         200, inet_error::kConnectionReset, "abc"},
        {"header line without a colon",
         "HTTP/1.1 200 OK\r\nno colon here\r\nContent-Length: 2\r\n\r\nhi", 500,
         inet_error::kInvalidServerResponse, nullptr},
        {"interim answer first",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\nx", 201, 0,
         "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CInternetClient client;
        ASSERT_TRUE(client.Connect(server_.Url("/m?raw=" + CaptureHex(c.raw))));
        ASSERT_TRUE(client.OpenRequest("GET", nullptr, 0));
        EXPECT_EQ(client.GetStatus(), c.status);
        if (c.body_read == nullptr) {
            EXPECT_EQ(client.LastError(), c.error);
            continue;
        }
        std::string body;
        EXPECT_EQ(ReadAll(client, body), c.error == 0);
        EXPECT_EQ(body, c.body_read);
        EXPECT_EQ(client.LastError(), c.error);
    }
}

// HTTPS with a CA made for the test, named through SSL_CERT_FILE.
class InternetClientTlsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Made once for all tests of the suite. The folder comes first, since the files go into
        // it, and the CAs before the leaves that they sign.
        folder_ = new TempFolder;
        const std::string dir = folder_->path();
        ca_ = MakeTestCa(dir, "test-ca");
        other_ca_ = MakeTestCa(dir, "other-ca");
        // Both names are needed, as TrustedServerAnswers reaches the server as localhost and as
        // 127.0.0.1. The wrong leaf comes from the same CA, so its name is the only reason to
        // refuse it.
        leaf_ = MakeTestLeaf(dir, "leaf", ca_, "DNS:localhost,IP:127.0.0.1");
        wrong_ = MakeTestLeaf(dir, "wrong", ca_, "DNS:wrong.test");
        std::filesystem::create_directory(dir + "/empty");
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }
    void SetUp() override {
        g_inet_timeout = 0;
        ASSERT_FALSE(leaf_.cert.empty());
        ASSERT_FALSE(wrong_.cert.empty());
        // No other certificate is trusted than the file named.
        ::setenv("SSL_CERT_DIR", (folder_->path() + "/empty").c_str(), 1);
    }
    // Environment variables belong to the whole process and would otherwise change the trust of
    // later tests.
    void TearDown() override {
        ::unsetenv("SSL_CERT_FILE");
        ::unsetenv("SSL_CERT_DIR");
    }

    static TempFolder* folder_;
    static TestCertificate ca_, other_ca_, leaf_, wrong_;
};
TempFolder* InternetClientTlsTest::folder_ = nullptr;
TestCertificate InternetClientTlsTest::ca_, InternetClientTlsTest::other_ca_,
    InternetClientTlsTest::leaf_, InternetClientTlsTest::wrong_;

TEST_F(InternetClientTlsTest, TrustedServerAnswers) {
    CaptureServer server(leaf_.cert, leaf_.key);
    ASSERT_NE(server.port(), 0);
    ::setenv("SSL_CERT_FILE", ca_.cert.c_str(), 1);
    for (const std::string& url :
         {server.Url("/tls?body=secure"),
          "https://127.0.0.1:" + std::to_string(server.port()) + "/tls?body=secure"}) {
        SCOPED_TRACE(url);
        CInternetClient client;
        ASSERT_TRUE(client.Connect(url));
        ASSERT_TRUE(client.OpenRequest("POST", "Content-Type: text/plain\r\n", 5));
        ASSERT_TRUE(client.Write("hello", 5));
        EXPECT_EQ(client.GetStatus(), 200) << client.LastError();
        char buffer[kInternetReadSize];
        std::uint32_t count = 0;
        ASSERT_TRUE(client.Read(buffer, count));
        EXPECT_EQ(std::string(buffer, count), "secure");
    }
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body, "hello");
}

TEST_F(InternetClientTlsTest, UntrustedOrMisnamedServerIsRefused) {
    CaptureServer server(leaf_.cert, leaf_.key);
    CaptureServer misnamed(wrong_.cert, wrong_.key);
    ASSERT_NE(server.port(), 0);
    ASSERT_NE(misnamed.port(), 0);
    struct Case {
        const char* what;
        std::string trusted; // SSL_CERT_FILE
        std::string url;
        std::uint32_t error;
    };
    // Each row breaks one condition. The first two reach a server whose name is right but whose CA
    // is not trusted; in the third the CA is trusted and the name is wrong.
    const Case cases[] = {
        {"another CA", other_ca_.cert, server.Url("/x"), inet_error::kInvalidCa},
        {"no CA file", folder_->path() + "/missing.pem", server.Url("/x"), inet_error::kInvalidCa},
        {"wrong host name", ca_.cert, misnamed.Url("/x"), inet_error::kCertificateNameInvalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::setenv("SSL_CERT_FILE", c.trusted.c_str(), 1);
        // The client is made after the variable is set, and the one of the row before is gone, so
        // the shared handle is also opened anew for each trust file.
        CInternetClient client;
        ASSERT_TRUE(client.Connect(c.url));
        // Connect succeeds, as the certificate is judged only when the request is opened. The
        // empty request lists below show that no request reached a refused server.
        EXPECT_FALSE(client.OpenRequest("GET", nullptr, 0));
        EXPECT_EQ(client.LastError(), c.error);
    }
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_TRUE(misnamed.Requests().empty());
}

TEST_F(InternetClientTlsTest, RedirectFromHttpsToHttpIsRefused) {
    CaptureServer plain;
    CaptureServer server(leaf_.cert, leaf_.key);
    ASSERT_NE(server.port(), 0);
    ::setenv("SSL_CERT_FILE", ca_.cert.c_str(), 1);
    CInternetClient client;
    ASSERT_TRUE(client.Connect(server.Url("/r?status=302&location=" + plain.Url("/plain"))));
    ASSERT_TRUE(client.OpenRequest("GET", nullptr, 0));
    EXPECT_EQ(client.GetStatus(), 500);
    EXPECT_EQ(client.LastError(), inet_error::kHttpsToHttpRedirect);
    EXPECT_TRUE(plain.Requests().empty());

    // From http to https is followed.
    CInternetClient up;
    ASSERT_TRUE(up.Connect(plain.Url("/r?status=301&location=" + server.Url("/s%3Fbody%3Dup"))));
    ASSERT_TRUE(up.OpenRequest("GET", nullptr, 0));
    EXPECT_EQ(up.GetStatus(), 200) << up.LastError();
    std::string body;
    char buffer[kInternetReadSize];
    // count starts at 1 only to enter the loop; the last read sets it to 0, appends nothing and
    // ends it.
    for (std::uint32_t count = 1; count > 0;) {
        ASSERT_TRUE(up.Read(buffer, count));
        body.append(buffer, count);
    }
    EXPECT_EQ(body, "up");
}

} // namespace
