/*
 * Hands Beast request messages straight to the daemon core, without a socket, and checks the
 * status, fields, body and logged errors of the responses. The fixture sets up a service with a
 * known AES key and two company folders; Post and Encrypt build what a client would send, Handle
 * passes it to the core, and Decrypt reads the reply. Some tests go on to the real runtime, whose
 * reply names the company, source and token it was given, while others use Forward to put a hook
 * with a fixed answer in its place. Key, forward mode and hooks are globals, so SetUp and TearDown
 * both reset them.
 */
#include "daemon_config.h"
#include "daemon_core.h"
#include "daemon_hooks.h"
#include "daemon_pool.h"
#include "dorvex.h"
#include "event_log.h"
#include "request_crypt.h"
#include "system_file.h"
#include "web_request.h"

#include "support/child_process.h"
#include "support/company_files.h"
#include "support/runtime_test_env.h"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;

// The token comes back in the runtime's reply, where the tests look for it next to the source.
constexpr char kDocument[] = R"(<request xmlns="urn:skarvel" token="t"/>)";
// 32 hex digits make the 16 bytes of an AES-128 key. The same text goes to the openssl tool, so
// both sides work with one key.
constexpr char kKeyHex[] = "000102030405060708090a0b0c0d0e0f";

// Lets the test run the service in console mode.
class ConsoleDorvex : public CDorvex {
public:
    // The flag is inherited from the service class. The debug field test switches it both ways on
    // one service object.
    void SetConsole(bool console) { m_bInteractive = console; }
};

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    // The bytes are taken as unsigned, so the shift gives 0 to 15: 0xf0 becomes "f0". A signed
    // char would turn bytes from 0x80 up into negative indexes.
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

class WebRequests : public RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        const std::string sheet = (dir_ / "copy.xsl").string();
        // The stream is a temporary and closes at the end of this statement, so the sheet is
        // complete on disk before any request uses it.
        std::ofstream(sheet, std::ios::binary) << kCopySheet;
        g_xsl_script_path = sheet;
        g_forward_mode = false;
        g_daemon_hooks = {};
        Pool(0, 0, 10);
        derive_crypt_key(kKeyHex, g_crypt_key);
        // The length is a global apart from the key bytes and must be set along with them; the
        // test without a key clears both.
        g_crypt_key_length = 16;
        service_ = std::make_unique<ConsoleDorvex>();
        // The service object takes the event-log sink; the test wants it back.
        set_event_log_sink([this](const char* message, std::uint16_t type, std::uint32_t id) {
            events_.push_back({message, type, id});
        });
        // Company folders: online id 123456 is company 2's, 77 company 4's.
        WriteSystemFile(2, "  123456");
        WriteSystemFile(4, "77      ");
        service_->online_ids().set_folder(dir_.string() + "/");
        // The ids are read from the company files at this call, so the files have to be written
        // and the folder set before it.
        service_->online_ids().load_online_ids();
    }
    void TearDown() override {
        // The service goes first, while the globals it may use still hold the test's values.
        service_.reset();
        g_daemon_hooks = {};
        g_forward_mode = false;
        g_crypt_key.fill(0);
        g_crypt_key_length = 0;
        RuntimeTest::TearDown();
    }

    // The id field is given at its full width of eight characters. SetUp pads 123456 in front and
    // 77 behind, so loading has to cope with blanks on either side.
    void WriteSystemFile(int n, const std::string& id_field) {
        WriteCompanySystemFile(dir_, n, id_field, "CREDENTL");
    }

    static WebRequest Post(const std::string& target, const std::string& body,
                           const std::string& content_type = "") {
        // 11 stands for HTTP/1.1 in Beast. No Content-Length is set on the request, so the size
        // checks have the body itself to go by.
        WebRequest request{http::verb::post, target, 11};
        // An empty type leaves the field out altogether, which is the case of a client that names
        // no type.
        if (!content_type.empty())
            request.set(http::field::content_type, content_type);
        request.body() = body;
        return request;
    }

    // The body of an encrypted request: the vector, then the text encrypted.
    static std::string Encrypt(const std::string& text, std::uint8_t first = 7) {
        AesVector vector;
        // The default gives the bytes 7, 8 and so on up to 22. The vector is the same on each
        // call, so equal texts give equal request bodies.
        for (std::size_t i = 0; i < vector.size(); ++i)
            vector[i] = static_cast<std::uint8_t>(first + i);
        std::string body(vector.begin(), vector.end());
        // CFB adds no padding, so the body is the vector's 16 bytes plus the length of the text:
        // "<" makes 17 bytes. The room must exist before the call, which writes through a bare
        // pointer.
        body.resize(kAesBlockSize + text.size());
        EXPECT_TRUE(aes_cfb_encrypt(g_crypt_key, vector, text, body.data() + kAesBlockSize));
        return body;
    }
    // The text of an encrypted response body.
    static std::string Decrypt(const std::string& body) {
        // A body without a whole vector would make the size below wrap round to a huge number. The
        // marker text makes the caller's comparison fail readably instead.
        if (body.size() < kAesBlockSize)
            return "(short)";
        AesVector vector;
        std::copy_n(body.begin(), kAesBlockSize, vector.begin());
        std::string text(body.size() - kAesBlockSize, '\0');
        EXPECT_TRUE(
            aes_cfb_decrypt(g_crypt_key, vector, std::string_view(body).substr(16), text.data()));
        return text;
    }

    WebResponse Handle(const WebRequest& request, const char* source = nullptr) {
        WebResponse response;
        service_->core().handle_web_request(request, response, source);
        return response;
    }

    // Forward mode with a target that answers every request with the status
    // and reply given; the text it got goes to *received.
    void Forward(int status, std::string reply = "<ok/>", std::string* received = nullptr) {
        g_forward_mode = true;
        // The hook runs after this function has returned, so it holds copies of the status, the
        // reply and the pointer. The string behind received belongs to the caller and must live as
        // long as requests are handled.
        g_daemon_hooks.post_to_daemon = [=](const std::string&, const std::string& text,
                                            std::string* out) {
            if (received)
                *received = text;
            if (out)
                *out = reply;
            return status;
        };
    }

    std::unique_ptr<ConsoleDorvex> service_;
};

std::string ContentType(const WebResponse& response) {
    // A missing field gives an empty value, so a comparison with "" also stands for a reply
    // without a Content-Type.
    const auto value = response[http::field::content_type];
    return std::string(value.data(), value.size());
}

TEST_F(WebRequests, CompanyFromTheTarget) {
    struct Case {
        const char* target;
        bool ids_loaded;
        int company; // 0: no runtime reached
        unsigned status;
        const char* error; // the one error logged, or null
    };
    // A qzco value above 0 wins over an online id in the path; with 0 or less the path decides,
    // and without a number there the company is 1. Numbers too large for an int stop at its
    // limits: 99999999999 becomes 2147483647 and is used as a company, while the negative one ends
    // below 1 and falls back to the default. In the path the same limits show up in the error
    // text.
    const Case cases[] = {
        {"/web?qzco=3", true, 3, 200, nullptr},
        {"/web?x=1&qzco=7&y", true, 7, 200, nullptr},
        {"/web?xqzco=5", true, 5, 200, nullptr}, // the key need not start a parameter
        {"/web?VOZE=3", true, 1, 200, nullptr},  // not the key: the default company
        {"/web?QZCO=3", true, 1, 200, nullptr},
        {"/web", true, 1, 200, nullptr},
        {"/web/123456", true, 2, 200, nullptr},
        {"/web/123456", false, 0, 400, "Online ID 123456 not valid"},
        {"/web/abc", true, 1, 200, nullptr},
        {"/web/77?qzco=0", true, 4, 200, nullptr},
        {"/web/77?qzco=-2", true, 4, 200, nullptr},
        {"/web/123456?qzco=3", true, 3, 200, nullptr},
        {"/raw/5", true, 0, 400, "Online ID 5 not valid"},
        {"/web/-5", true, 0, 400, "Online ID -5 not valid"},
        {"/web?qzco=99999999999", true, 2147483647, 200, nullptr},
        {"/web?qzco=-99999999999", true, 1, 200, nullptr},
        {"/web/99999999999", true, 0, 400, "Online ID 2147483647 not valid"},
        {"/web/-99999999999", true, 0, 400, "Online ID -2147483648 not valid"},
    };
    for (const Case& c : cases) {
        events_.clear();
        if (!c.ids_loaded) {
            // Loading from a folder that does not exist leaves the list without ids, so an id that
            // was known a row earlier is refused.
            service_->online_ids().set_folder(dir_.string() + "/none/");
            service_->online_ids().load_online_ids();
        }
        const WebResponse response = Handle(Post(c.target, kDocument));
        EXPECT_EQ(response.result_int(), c.status) << c.target;
        if (c.company != 0) {
            // The closing quote is part of the text looked for, so company 1 is not found in a
            // reply for company 12.
            EXPECT_NE(response.body().find("<echo company=\"" + std::to_string(c.company) + "\""),
                      std::string::npos)
                << c.target << ": " << response.body();
            EXPECT_EQ(ContentType(response), kXmlContentType) << c.target;
        } else {
            EXPECT_EQ(response.body(), "") << c.target;
            EXPECT_EQ(ContentType(response), "") << c.target;
        }
        EXPECT_EQ(Errors(),
                  c.error ? std::vector<std::string>{c.error} : std::vector<std::string>{})
            << c.target;
        if (!c.ids_loaded) {
            // The ids are loaded again because the rows after this one count on them.
            service_->online_ids().set_folder(dir_.string() + "/");
            service_->online_ids().load_online_ids();
        }
    }
}

TEST_F(WebRequests, SizesAtTheirBounds) {
    const std::string too_big = "Payload size must be between 1 and 16777216";
    std::string received;
    // The hook answers in place of the runtime and keeps the text it got, so the test can see
    // whether a document of 16 MiB was passed on whole.
    Forward(200, "<ok/>", &received);
    // The largest plain document, and one byte more.
    std::string largest = "<r>" + std::string(kMaxPayloadSize - 7, 'x') + "</r>";
    ASSERT_EQ(largest.size(), kMaxPayloadSize);
    WebResponse response = Handle(Post("/web", largest));
    EXPECT_EQ(response.result_int(), 200u);
    EXPECT_EQ(received.size(), kMaxPayloadSize);
    EXPECT_TRUE(Errors().empty());
    // The extra byte goes in behind the opening tag, so the document stays well-formed and its
    // size is the sole reason to refuse it.
    largest.insert(3, 1, 'y');
    // Emptied first, since it still holds the document from the accepted request.
    received.clear();
    response = Handle(Post("/web", largest));
    EXPECT_EQ(response.result_int(), 413u);
    EXPECT_EQ(response.body(), "");
    EXPECT_EQ(received, ""); // never handed on
    EXPECT_EQ(Errors(), std::vector<std::string>{too_big});

    struct Case {
        std::string body;
        const char* content_type;
        unsigned status;
        const char* error;
    };
    // For an encrypted body the vector does not count as payload: 15 bytes are not even a whole
    // vector, and 16 leave a text of length 0. With 17 the text is one byte long and passes the
    // size check. The hook would answer 200, so the 400 shows that parsing comes before
    // forwarding.
    const Case cases[] = {
        {"", "", 413, "Payload size must be between 1 and 16777216"},
        {std::string(15, 'v'), kEncryptedContentType, 413,
         "Payload size must be between 1 and 16777216"},
        {std::string(16, 'v'), kEncryptedContentType, 413,
         "Payload size must be between 1 and 16777216"},
        // One byte of text reaches request processing, which cannot parse it.
        {Encrypt("<"), kEncryptedContentType, 400, "Could not parse request XML data"},
        {"<", "", 400, "Could not parse request XML data"},
    };
    for (const Case& c : cases) {
        events_.clear();
        response = Handle(Post("/web", c.body, c.content_type));
        EXPECT_EQ(response.result_int(), c.status) << c.body.size();
        EXPECT_EQ(response.body(), "") << c.body.size();
        EXPECT_EQ(Errors(), std::vector<std::string>{c.error}) << c.body.size();
    }
}

TEST_F(WebRequests, InteropWithTheOpensslTool) {
    const std::string vector_hex = "f0e1d2c3b4a5968778695a4b3c2d1e0f";
    const std::string document =
        R"(<request xmlns="urn:skarvel" token="interop">)" + std::string(40, 'd') + "</request>";
    const std::string plain = (dir_ / "plain").string();
    const std::string cipher = (dir_ / "cipher").string();
    std::ofstream(plain, std::ios::binary) << document;
    std::string output;
    // The tool takes the key and vector as raw hex, with no password step, so its output can be
    // compared with the program's own AES byte for byte.
    ASSERT_EQ(RunProgram({"/usr/bin/openssl", "enc", "-aes-128-cfb", "-K", kKeyHex, "-iv",
                          vector_hex, "-in", plain, "-out", cipher},
                         &output),
              0)
        << output;
    std::ifstream in(cipher, std::ios::binary);
    const std::string encrypted((std::istreambuf_iterator<char>(in)), {});
    // CFB works as a stream and does not pad, so the cipher text must be as long as the document.
    ASSERT_EQ(encrypted.size(), document.size());
    std::string body;
    // Two hex digits make one byte of the vector, the first being "f0" or 240. The vector goes in
    // front of the cipher text, in the layout that Encrypt also builds.
    for (std::size_t i = 0; i < vector_hex.size(); i += 2)
        body += static_cast<char>(std::stoi(vector_hex.substr(i, 2), nullptr, 16));
    body += encrypted;

    // The caller names the source "LOCAL", yet the reply below must carry "ONLINE": an encrypted
    // body replaces the source given.
    const WebResponse response = Handle(Post("/web", body, kEncryptedContentType), "LOCAL");
    ASSERT_EQ(response.result_int(), 200u);
    EXPECT_EQ(ContentType(response), kEncryptedContentType);
    ASSERT_GT(response.body().size(), 16u);

    // The reply decrypts with the tool, under the response's own vector, to
    // what the runtime answers that document from the source "ONLINE".
    const std::string reply = (dir_ / "reply").string();
    const std::string clear = (dir_ / "clear").string();
    // The first 16 bytes are the response's vector, which the tool gets as an argument, so just
    // the rest is written to the file.
    std::ofstream(reply, std::ios::binary) << response.body().substr(16);
    ASSERT_EQ(RunProgram({"/usr/bin/openssl", "enc", "-d", "-aes-128-cfb", "-K", kKeyHex, "-iv",
                          Hex(response.body().substr(0, 16)), "-in", reply, "-out", clear},
                         &output),
              0)
        << output;
    std::ifstream decrypted_file(clear, std::ios::binary);
    const std::string decrypted((std::istreambuf_iterator<char>(decrypted_file)), {});
    std::string expected;
    // The expected text comes from the same runtime, called directly with company 1, the default
    // for a plain /web target. The comparison thus covers the whole reply and not just a few
    // attributes.
    ASSERT_EQ(service_->core().process_daemon_request(document.c_str(), expected, 1, "ONLINE"),
              200);
    EXPECT_EQ(decrypted, expected);
    EXPECT_NE(decrypted.find("source=\"ONLINE\" token=\"interop\""), std::string::npos);
    EXPECT_TRUE(Errors().empty());
}

TEST_F(WebRequests, ContentTypeDecidesEncryption) {
    struct Case {
        const char* content_type;
        bool encrypted_body;
        unsigned status;
        const char* reply_type;
    };
    // The type is compared as a whole and without regard to case. In the last two rows the body is
    // encrypted but not recognized as such, so its bytes go to the XML parser and fail there.
    const Case cases[] = {
        {"application/octet-stream", true, 200, kEncryptedContentType},
        {"APPLICATION/Octet-Stream", true, 200, kEncryptedContentType},
        {"application/xml", false, 200, kXmlContentType},
        {"", false, 200, kXmlContentType},
        {"text/plain", false, 200, kXmlContentType},
        // A parameter makes it another type: the bytes are taken as XML.
        {"application/octet-stream; charset=binary", true, 400, ""},
        {"application/octet-streams", true, 400, ""},
    };
    for (const Case& c : cases) {
        events_.clear();
        const std::string body = c.encrypted_body ? Encrypt(kDocument) : std::string(kDocument);
        const WebResponse response = Handle(Post("/web", body, c.content_type));
        EXPECT_EQ(response.result_int(), c.status) << c.content_type;
        EXPECT_EQ(ContentType(response), c.reply_type) << c.content_type;
        if (c.status != 200)
            continue;
        const std::string text =
            c.reply_type == kEncryptedContentType ? Decrypt(response.body()) : response.body();
        // An encrypted request comes from the source "ONLINE".
        const std::string source = c.reply_type == kEncryptedContentType ? "ONLINE" : "";
        EXPECT_NE(text.find("source=\"" + source + "\" token=\"t\""), std::string::npos)
            << c.content_type << ": " << text;
    }
}

TEST_F(WebRequests, WithoutAKeyAnEncryptedRequestGets400) {
    // Encrypt uses the global key, so the body has to be made before the key is cleared.
    const std::string body = Encrypt(kDocument);
    g_crypt_key.fill(0);
    g_crypt_key_length = 0;
    const WebResponse response = Handle(Post("/web", body, kEncryptedContentType));
    EXPECT_EQ(response.result_int(), 400u);
    EXPECT_EQ(response.body(), "");
    EXPECT_EQ(ContentType(response), "");
    EXPECT_EQ(Errors(), std::vector<std::string>{"Could not decrypt the request"});
    EXPECT_TRUE(Log().empty()); // no runtime was reached
}

TEST_F(WebRequests, EveryReplyHasItsOwnVector) {
    Forward(200, "<reply/>");
    std::set<std::string> vectors;
    // Encrypt sends the same vector and text each time, so a reply vector derived from the request
    // would repeat and shrink the set.
    for (int i = 0; i < 1000; ++i) {
        const WebResponse response =
            Handle(Post("/web", Encrypt(kDocument), kEncryptedContentType));
        ASSERT_EQ(response.result_int(), 200u);
        ASSERT_EQ(Decrypt(response.body()), "<reply/>");
        vectors.insert(response.body().substr(0, 16));
    }
    EXPECT_EQ(vectors.size(), 1000u);
}

// Workers serve requests by online id while the hub's reload reads the ids
// again: every lookup finds the id, every reply has its own vector.
TEST_F(WebRequests, ConcurrentRequestsWhileTheIdsReload) {
    Forward(200, "<reply/>");
    std::atomic<bool> done{false};
    std::thread reloader([&] {
        // Reloads without a pause, so that lookups by the workers fall into the middle of a reload
        // as often as possible.
        while (!done)
            service_->online_ids().load_online_ids();
    });
    std::vector<std::thread> workers;
    // One set for each worker, so the threads can insert without a lock; they are merged once all
    // have been joined.
    std::vector<std::set<std::string>> vectors(4);
    std::atomic<int> bad{0};
    for (std::size_t w = 0; w < vectors.size(); ++w) {
        // The number w is captured by value because the loop changes it while the threads run.
        workers.emplace_back([&, w] {
            for (int i = 0; i < 50; ++i) {
                const WebResponse response =
                    Handle(Post("/web/123456", Encrypt(kDocument), kEncryptedContentType));
                if (response.result_int() != 200 || Decrypt(response.body()) != "<reply/>")
                    ++bad;
                vectors[w].insert(response.body().substr(0, 16));
            }
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    // Set after the workers have ended, so the reloads go on through all their requests.
    done = true;
    reloader.join();
    EXPECT_EQ(bad, 0);
    std::set<std::string> all;
    for (const auto& set : vectors)
        all.insert(set.begin(), set.end());
    // Four workers with 50 requests each make 200 vectors, and a repeat between any two of them
    // would lower the count.
    EXPECT_EQ(all.size(), 200u);
    EXPECT_TRUE(Errors().empty());
}

TEST_F(WebRequests, StatusesAndBodies) {
    struct Case {
        int given; // what request processing returned
        bool encrypted;
        unsigned status;
        bool body;
    };
    // The hook offers a reply text in all rows, but it is passed on for 200 and 202 alone. 204 and
    // the error codes drop it, and a bare reply has no Content-Type even when the request was
    // encrypted.
    const Case cases[] = {
        {200, false, 200, true},
        {200, true, 200, true},
        {204, false, 204, false},
        {204, true, 204, false},
        {400, false, 400, false},
        {500, true, 500, false},
        {503, true, 503, false},
        {503, false, 503, false},
        {202, true, 202, true},
        // Not a standard code: 502, never an invalid status line.
        {299, false, 502, false},
        {299, true, 502, false},
        {0, false, 502, false},
        {-1, true, 502, false},
        {1000, false, 502, false},
    };
    for (const Case& c : cases) {
        Forward(c.given, "<reply/>");
        const std::string body = c.encrypted ? Encrypt(kDocument) : std::string(kDocument);
        const WebResponse response =
            Handle(Post("/web", body, c.encrypted ? kEncryptedContentType : ""));
        EXPECT_EQ(response.result_int(), c.status) << c.given;
        if (!c.body) {
            EXPECT_EQ(response.body(), "") << c.given;
            EXPECT_EQ(ContentType(response), "") << c.given;
        } else {
            EXPECT_EQ(c.encrypted ? Decrypt(response.body()) : response.body(), "<reply/>")
                << c.given;
        }
    }
}

TEST_F(WebRequests, RealRuntimeAnswers503And204Bare) {
    // Nothing to serve it in SHUTDOWN mode, the one process busy: a bare 503.
    Pool(0, 0, 1);
    // The pool's one process is taken before shutdown mode is switched on, so the request finds
    // neither a free process nor leave to start another.
    CDaemonSlot* held = acquire_daemon_process(1, false);
    ASSERT_NE(held, nullptr);
    g_shutdown_mode = true;
    WebResponse response = Handle(Post("/web", Encrypt(kDocument), kEncryptedContentType));
    // Mode and process are put back before the checks, because the second half of the test needs
    // the runtime to serve its request.
    g_shutdown_mode = false;
    held->busy = false;
    EXPECT_EQ(response.result_int(), 503u);
    EXPECT_EQ(response.body(), "");
    EXPECT_EQ(ContentType(response), "");

    // A reply not wanted: 204 without a body, also when encrypted.
    const std::string discard = R"(<request xmlns="urn:skarvel" discard-response="Y"/>)";
    response = Handle(Post("/web", Encrypt(discard), kEncryptedContentType));
    EXPECT_EQ(response.result_int(), 204u);
    EXPECT_EQ(response.body(), "");
    EXPECT_EQ(ContentType(response), "");
}

TEST_F(WebRequests, DebugFieldInConsoleModeForRequestsWithASource) {
    struct Case {
        bool console;
        const char* source;
        bool encrypted;
        std::string body;
        unsigned status;
        bool debug;
    };
    // The field needs both console mode and a source, and an encrypted request brings its own
    // source. The rows with 413 show that this is settled before the size check, as even a refused
    // empty body is marked.
    const Case cases[] = {
        {true, "LOCAL", false, kDocument, 200, true},
        {true, "LOCAL", false, "", 413, true}, // refused, still marked
        {true, nullptr, false, kDocument, 200, false},
        {true, nullptr, true, Encrypt(kDocument), 200, true}, // source "ONLINE"
        {true, nullptr, true, "", 413, true},
        {false, "LOCAL", false, kDocument, 200, false},
        {false, nullptr, true, Encrypt(kDocument), 200, false},
    };
    for (const Case& c : cases) {
        service_->SetConsole(c.console);
        const WebResponse response =
            Handle(Post("/web", c.body, c.encrypted ? kEncryptedContentType : ""), c.source);
        const std::string what = std::string(c.console ? "console " : "service ") +
                                 (c.source ? c.source : "(none)") + (c.encrypted ? " enc" : "");
        EXPECT_EQ(response.result_int(), c.status) << what;
        const auto field = response[kDebugField];
        EXPECT_EQ(std::string(field.data(), field.size()), c.debug ? "Y" : "") << what;
        // The value alone cannot tell a missing field from an empty one; the count can, and it
        // also rules out a field set twice.
        EXPECT_EQ(response.count(kDebugField), c.debug ? 1u : 0u) << what;
    }
}

TEST_F(WebRequests, ACoreWithoutAServiceKnowsNoOnlineIds) {
    // This core has no service behind it, so there is no list of ids to search. The path id is
    // refused like an unknown one, while qzco needs no list and works.
    CDaemonCore core;
    WebResponse response;
    core.handle_web_request(Post("/web/123456", kDocument), response, "LOCAL");
    EXPECT_EQ(response.result_int(), 400u);
    EXPECT_EQ(Errors(), std::vector<std::string>{"Online ID 123456 not valid"});
    // A fresh response, so that nothing of the refused request, such as its status, carries over
    // into the next checks.
    response = {};
    core.handle_web_request(Post("/web?qzco=2", kDocument), response, "LOCAL");
    EXPECT_EQ(response.result_int(), 200u);
    // The request has a source, but without a service there is no console mode, so the field stays
    // away.
    EXPECT_EQ(response.count(kDebugField), 0u);
}

} // namespace
