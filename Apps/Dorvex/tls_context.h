// The daemon's one TLS context: the server side of every HTTPS session of the
// listener and the client side of the hub connection. TLS 1.2 only, without
// compression; trusted certificates come from OpenSSL's default store (its
// default file and folder, which SSL_CERT_FILE and SSL_CERT_DIR override);
// the server's certificate chain, private key and Diffie-Hellman parameters
// come from [Server] CertFile, KeyFile and ParamFile of Dorvex.ini, the key's
// pass phrase from [Server] KeyPassword.
#pragma once

#include <boost/system/error_code.hpp>

#include <memory>
#include <string>

namespace boost::asio::ssl {
class context;
}

// Builds the context from the settings of the Dorvex.ini at ini_path. The
// server credentials are loaded only when CertFile, KeyFile and ParamFile are
// all named; a step that fails is logged through fail ("load server
// certificate file", "load private key file", "load dh parameters file") and
// gives null, as does a context or trust store that cannot be made at all.
// The KeyPassword is registered as a log secret before anything is loaded.
std::shared_ptr<boost::asio::ssl::context> create_tls_context(const std::string& ini_path);

// Replaces the context's certificate store by a new one filled from OpenSSL's
// default file and folder. Raises boost::system::system_error when the store
// cannot be made.
void load_root_certificates(boost::asio::ssl::context& context);

// The error of a failed OpenSSL step: the first error it queued (an error of
// the operating system, such as a file that is missing, as that system error);
// invalid argument when it queued none, so that the step still counts as
// failed.
boost::system::error_code tls_error();
