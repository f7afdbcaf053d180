// The certificates libcurl trusts: the same as OpenSSL's default store, which
// libcurl does not read by itself. The default certificate file and folder of
// OpenSSL, or those that SSL_CERT_FILE and SSL_CERT_DIR name.
#pragma once

typedef void CURL;

// Gives the transfer OpenSSL's default certificate file (when it is a file)
// and folder as its CA file and CA folder.
void set_default_trust(CURL* easy);
