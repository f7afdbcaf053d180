/*
 * Turns the TLS settings into an OpenSSL context held by a Boost.Asio wrapper. create_tls_context
 * reads the settings first, then makes the context and its trust store, and last loads the chain,
 * the key and the Diffie-Hellman parameters, stopping at the first failure. The loaders empty the
 * thread's OpenSSL error queue before they call the library, because tls_error takes the oldest
 * entry and would otherwise report a leftover of earlier work. Failures while the context is made
 * travel as exceptions to one handler; the loaders log theirs and return false.
 */
#include "tls_context.h"

#include "daemon_config.h"
#include "log_mask.h"
#include "net_fail.h"

#include "platform/profile.h"

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>

namespace {

namespace ssl = boost::asio::ssl;
using boost::system::error_code;

// Settings are texts of at most 260 characters.
constexpr std::uint32_t kSettingBuffer = 261;

// Holds its own copy of the pass phrase and hands all of it to OpenSSL, which
// copies what fits its buffer.
class key_password_callback {
public:
    explicit key_password_callback(std::string password) : password_(std::move(password)) {}
    std::string operator()(std::size_t, ssl::context::password_purpose) const {
        return password_;
    }

private:
    std::string password_;
};

// An empty setting is returned as it is, since create_tls_context takes an empty path to mean that
// the credential is not configured.
std::string SettingPath(const char* key, const std::string& ini_path) {
    const std::string text = platform::ProfileString("Server", key, "", kSettingBuffer, ini_path);
    if (text.empty())
        return text;
    return native_setting_path(text);
}

bool LoadCertificateChain(SSL_CTX* ctx, const std::string& path) {
    ERR_clear_error();
    if (SSL_CTX_use_certificate_chain_file(ctx, path.c_str()) == 1)
        return true;
    fail(tls_error(), "load server certificate file");
    return false;
}

// Runs after the chain is loaded: OpenSSL then also refuses a key that does not belong to the
// certificate already in the context.
bool LoadPrivateKey(SSL_CTX* ctx, const std::string& path) {
    ERR_clear_error();
    if (SSL_CTX_use_PrivateKey_file(ctx, path.c_str(), SSL_FILETYPE_PEM) == 1)
        return true;
    fail(tls_error(), "load private key file");
    return false;
}

// Reads Diffie-Hellman parameters (PEM) and makes them the context's
// temporary parameters; parameters of another kind are refused.
bool LoadDhParameters(SSL_CTX* ctx, const std::string& path) {
    ERR_clear_error();
    BIO* file = BIO_new_file(path.c_str(), "r");
    EVP_PKEY* parameters = file ? PEM_read_bio_Parameters(file, nullptr) : nullptr;
    BIO_free(file);
    // A readable file of another kind, such as EC parameters, fails here without a queued OpenSSL
    // error, so tls_error reports invalid argument.
    const bool is_dh = parameters && EVP_PKEY_is_a(parameters, "DH");
    if (is_dh && SSL_CTX_set0_tmp_dh_pkey(ctx, parameters) == 1)
        return true; // the context owns the parameters now
    // Ownership passes only when the set call succeeds, so each failure frees here; null is
    // accepted.
    EVP_PKEY_free(parameters);
    fail(tls_error(), "load dh parameters file");
    return false;
}

} // namespace

error_code tls_error() {
    // This removes the entry from the queue, so call tls_error once per failure: a second call
    // gives the next entry or invalid argument.
    const unsigned long code = ERR_get_error();
    if (code == 0)
        return error_code(EINVAL, boost::system::generic_category());
    if (ERR_SYSTEM_ERROR(code))
        return error_code(ERR_GET_REASON(code), boost::system::system_category());
    return error_code(static_cast<int>(code), boost::asio::error::get_ssl_category());
}

void load_root_certificates(ssl::context& context) {
    ERR_clear_error();
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr || X509_STORE_set_default_paths(store) != 1) {
        const error_code ec = tls_error();
        X509_STORE_free(store);
        throw boost::system::system_error(ec, "load_root_certificates");
    }
    // The context takes ownership of the new store and frees the one it had, so the store must not
    // be freed here.
    SSL_CTX_set_cert_store(context.native_handle(), store);
}

std::shared_ptr<ssl::context> create_tls_context(const std::string& ini_path) {
    const std::string cert_file = SettingPath("CertFile", ini_path);
    const std::string key_file = SettingPath("KeyFile", ini_path);
    const std::string param_file = SettingPath("ParamFile", ini_path);
    const std::string password =
        platform::ProfileString("Server", "KeyPassword", "", kSettingBuffer, ini_path);
    register_log_secret(password);

    std::shared_ptr<ssl::context> context;
    try {
        // The generic method serves both roles; both version limits are 1.2.
        ERR_clear_error();
        SSL_CTX* ctx = SSL_CTX_new(TLS_method());
        if (ctx == nullptr)
            throw boost::system::system_error(tls_error(), "create TLS context");
        // From here the wrapper owns ctx and frees it, also when a later step throws.
        context = std::make_shared<ssl::context>(ctx);
        if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
            SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1)
            throw boost::system::system_error(tls_error(), "create TLS context");
        SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION);
        load_root_certificates(*context);
    } catch (const boost::system::system_error& e) {
        fail(e.code(), "create TLS context");
        return nullptr;
    }

    // One missing name skips all three: CertFile and KeyFile without ParamFile give a context with
    // trust roots but no certificate.
    if (cert_file.empty() || key_file.empty() || param_file.empty())
        return context;

    SSL_CTX* ctx = context->native_handle();
    // Must be set before LoadPrivateKey, which asks for the pass phrase when the key is encrypted.
    if (!password.empty())
        context->set_password_callback(key_password_callback(password));
    SSL_CTX_set_options(ctx, SSL_OP_ALL | SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1);
    if (!LoadCertificateChain(ctx, cert_file) || !LoadPrivateKey(ctx, key_file) ||
        !LoadDhParameters(ctx, param_file))
        return nullptr;
    return context;
}
