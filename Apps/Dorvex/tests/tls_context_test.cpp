// The daemon's TLS context from the [Server] settings: what it loads, the
// failure of each loading step, and the trust store from OpenSSL's default
// paths. Certificates, keys and parameters are made with the openssl command.
#include "event_log.h"
#include "log_mask.h"
#include "tls_context.h"

#include "support/child_process.h"
#include "support/daemon_test_env.h"
#include "support/test_certificates.h"

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <gtest/gtest.h>

namespace {

namespace ssl = boost::asio::ssl;

// Fixture for create_tls_context. Each test gets its own certificate files in the daemon's folder,
// and Create turns a piece of [Server] text into a context, or null when a loading step failed.
class TlsContext : public DaemonTest {
protected:
    void SetUp() override {
        DaemonTest::SetUp();
        ASSERT_TRUE(MakeTestServerFiles(dir_.string(), "s3cret pass", files_));
    }

    std::shared_ptr<ssl::context> Create(const std::string& server_lines) {
        // With earlier events dropped, Errors() shows only what this one call logged, which the
        // loops over cases rely on.
        events_.clear();
        return create_tls_context(WriteIni("[Server]\r\n" + server_lines));
    }

    std::string Files(const std::string& cert, const std::string& key, const std::string& dh) {
        // An empty argument still writes its setting, with an empty value, so the cases with a
        // file left out test an empty setting and not an absent line.
        return "CertFile=" + cert + "\r\nKeyFile=" + key + "\r\nParamFile=" + dh + "\r\n";
    }

    TestServerFiles files_;
};

// Naming no files is not an error: a context still results, held to TLS 1.2 by an equal lowest and
// highest version, but without a certificate.
TEST_F(TlsContext, TwelveOnlyWithoutCompression) {
    const auto context = Create("");
    ASSERT_TRUE(context);
    SSL_CTX* ctx = context->native_handle();
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), TLS1_2_VERSION);
    EXPECT_NE(SSL_CTX_get_options(ctx) & SSL_OP_NO_COMPRESSION, 0u);
    EXPECT_EQ(SSL_CTX_get0_certificate(ctx), nullptr);
    EXPECT_EQ(Errors(), std::vector<std::string>{});
}

// With one of the three settings empty nothing is loaded in part. A valid certificate and key
// without a parameter file, for example, give a context that has neither, and no error is logged.
TEST_F(TlsContext, CredentialsOnlyWhenAllThreeFilesAreNamed) {
    struct Case {
        const char* what;
        std::string lines;
        bool loaded;
    };
    const Case cases[] = {
        {"all three", Files(files_.leaf.cert, files_.leaf.key, files_.dh), true},
        {"encrypted key with its pass phrase",
         Files(files_.leaf.cert, files_.encrypted_key, files_.dh) + "KeyPassword=s3cret pass\r\n",
         true},
        {"no parameter file", Files(files_.leaf.cert, files_.leaf.key, ""), false},
        {"no key file", Files(files_.leaf.cert, "", files_.dh), false},
        {"no certificate file", Files("", files_.leaf.key, files_.dh), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto context = Create(c.lines);
        ASSERT_TRUE(context);
        SSL_CTX* ctx = context->native_handle();
        EXPECT_EQ(SSL_CTX_get0_certificate(ctx) != nullptr, c.loaded);
        EXPECT_EQ(SSL_CTX_get0_privatekey(ctx) != nullptr, c.loaded);
        // All three bits must be set for the comparison to be true, so a context without
        // credentials has to lack at least one of them.
        const std::uint64_t legacy = SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1;
        EXPECT_EQ((SSL_CTX_get_options(ctx) & legacy) == legacy, c.loaded);
        EXPECT_EQ(Errors(), std::vector<std::string>{});
    }
}

// Each case spoils one input and keeps the others valid, so the single logged line has to name the
// step that failed, and no context may come back.
TEST_F(TlsContext, FailingStepsEndWithTheirText) {
    const std::string dir = dir_.string();
    const std::string small_dh = dir + "/dh512.pem";
    // 512-bit parameters are well formed, so the file is read without trouble and the refusal
    // comes from OpenSSL's lower limit on the size.
    ASSERT_TRUE(MakeTestDhParameters("bits:512", small_dh));
    const std::string ec_parameters = dir + "/ec.pem";
    std::string out;
    ASSERT_EQ(RunProgram({"/usr/bin/openssl", "genpkey", "-genparam", "-algorithm", "EC",
                          "-pkeyopt", "ec_paramgen_curve:prime256v1", "-out", ec_parameters},
                         &out),
              0)
        << out;
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr); // for the messages below
    // Number and message are taken from the OpenSSL in use instead of being written out, so the
    // expected text follows the library. The code is packed from library and reason, with 0 for
    // the function.
    const boost::system::error_code too_small(
        static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_DH_KEY_TOO_SMALL)),
        boost::asio::error::get_ssl_category());
    struct Case {
        const char* what;
        std::string lines;
        std::string error; // the whole line, or its start when it ends with ':'
    };
    const Case cases[] = {
        {"certificate file missing", Files(dir + "/none.pem", files_.leaf.key, files_.dh),
         "failed to load server certificate file with error system:2 (No such file or "
         "directory)"},
        {"no certificate in the file", Files(files_.dh, files_.leaf.key, files_.dh),
         "failed to load server certificate file with error asio.ssl:"},
        {"wrong pass phrase",
         Files(files_.leaf.cert, files_.encrypted_key, files_.dh) + "KeyPassword=not it\r\n",
         "failed to load private key file with error asio.ssl:"},
        {"key of another certificate", Files(files_.leaf.cert, files_.ca.key, files_.dh),
         "failed to load private key file with error asio.ssl:"},
        {"parameter file missing", Files(files_.leaf.cert, files_.leaf.key, dir + "/none.pem"),
         "failed to load dh parameters file with error system:2 (No such file or directory)"},
        {"parameters too small", Files(files_.leaf.cert, files_.leaf.key, small_dh),
         "failed to load dh parameters file with error asio.ssl:" +
             std::to_string(too_small.value()) + " (" + too_small.message() + ")"},
        // Parameters of another kind: no OpenSSL error is queued, the step
        // still fails.
        {"EC parameters", Files(files_.leaf.cert, files_.leaf.key, ec_parameters),
         "failed to load dh parameters file with error generic:22 (Invalid argument)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(Create(c.lines));
        const std::vector<std::string> errors = Errors();
        ASSERT_EQ(errors.size(), 1u) << testing::PrintToString(errors);
        // A text ending in ':' is only a prefix, because the OpenSSL error after it is not pinned
        // down. rfind from position 0 matches at the start or not at all.
        if (c.error.back() == ':') {
            EXPECT_EQ(errors[0].rfind(c.error, 0), 0u) << errors[0];
        } else {
            EXPECT_EQ(errors[0], c.error);
        }
    }
}

// Creating the context is what makes the pass phrase known to mask_secrets, so it must come before
// the masking is checked.
TEST_F(TlsContext, KeyPasswordIsALogSecret) {
    ASSERT_TRUE(Create(Files(files_.leaf.cert, files_.encrypted_key, files_.dh) +
                       "KeyPassword=s3cret pass\r\n"));
    EXPECT_EQ(mask_secrets("pass phrase s3cret pass here"), "pass phrase *** here");
}

TEST_F(TlsContext, TrustStoreFromTheDefaultFile) {
    ::setenv("SSL_CERT_FILE", files_.ca.cert.c_str(), 1);
    // The variable counts only while the default paths are read. It is removed before ASSERT_TRUE
    // can leave the test, or a failure here would pass this CA on to later tests.
    const auto context = Create("");
    ::unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(context);
    X509_STORE* store = SSL_CTX_get_cert_store(context->native_handle());
    bool found = false;
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        // Null for an entry that is no certificate, such as a CRL, hence the check below. The get0
        // functions only lend their pointers, so nothing is freed.
        X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
        char name[256] = {};
        if (cert && X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof name) &&
            std::string(name) == "/CN=ca")
            found = true;
    }
    EXPECT_TRUE(found);
}

} // namespace
