/*
 * Points a libcurl transfer at OpenSSL's certificate locations, resolved anew from the environment
 * on every call.
 */
#include "curl_trust.h"

#include <cstdlib>
#include <curl/curl.h>
#include <openssl/x509.h>
#include <string>
#include <sys/stat.h>

namespace {

std::string TrustedFile() {
    const char* file = std::getenv(X509_get_default_cert_file_env());
    // A variable that is set but empty counts as unset.
    return file && *file ? file : X509_get_default_cert_file();
}

std::string TrustedFolder() {
    const char* dir = std::getenv(X509_get_default_cert_dir_env());
    return dir && *dir ? dir : X509_get_default_cert_dir();
}

// stat follows symbolic links, so a link to a regular file passes; a missing path does not.
bool IsFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

void set_default_trust(CURL* easy) {
    const std::string file = TrustedFile();
    const std::string folder = TrustedFolder();
    // libcurl copies both texts.
    curl_easy_setopt(easy, CURLOPT_CAINFO, IsFile(file) ? file.c_str() : nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, folder.c_str());
}
