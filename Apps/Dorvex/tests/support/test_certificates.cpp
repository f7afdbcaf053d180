/*
 * Makes short-lived certificates, keys and DH parameters for TLS tests by running the openssl
 * program. Each step writes files into the test's folder and hands on their paths, since a leaf
 * needs its CA's files and the encrypted key needs the leaf's. A failed command fails the test,
 * and the makers of certificates then return empty paths.
 */
#include "support/test_certificates.h"

#include "support/child_process.h"

#include <fstream>
#include <gtest/gtest.h>
#include <vector>

namespace {

bool Openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    const int rc = RunProgram(argv, &out);
    if (rc != 0)
        ADD_FAILURE() << "openssl " << args.front() << " failed: " << out;
    return rc == 0;
}

} // namespace

TestCertificate MakeTestCa(const std::string& folder, const std::string& name) {
    const TestCertificate ca{folder + "/" + name + ".pem", folder + "/" + name + ".key"};
    // -nodes leaves the key without a password, so signing a leaf with it later does not prompt.
    if (!Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                  "-nodes", "-keyout", ca.key, "-out", ca.cert, "-days", "2", "-subj",
                  "/CN=" + name}))
        return {};
    return ca;
}

TestCertificate MakeTestLeaf(const std::string& folder, const std::string& name,
                             const TestCertificate& ca, const std::string& names) {
    const TestCertificate leaf{folder + "/" + name + ".pem", folder + "/" + name + ".key"};
    const std::string request = folder + "/" + name + ".csr";
    const std::string extensions = folder + "/" + name + ".ext";
    std::ofstream(extensions) << "subjectAltName=" << names << "\n";
    // The request and key are made first; signing runs if that worked.
    if (!Openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                  "-keyout", leaf.key, "-out", request, "-subj", "/CN=" + name}) ||
        !Openssl({"x509", "-req", "-in", request, "-CA", ca.cert, "-CAkey", ca.key,
                  "-CAcreateserial", "-out", leaf.cert, "-days", "2", "-extfile", extensions}))
        return {};
    return leaf;
}

bool EncryptTestKey(const std::string& key, const std::string& password, const std::string& path) {
    // The source key is read without a password, so it has to be an unencrypted one; it stays as
    // it is beside the new file.
    return Openssl({"pkey", "-in", key, "-aes256", "-passout", "pass:" + password, "-out", path});
}

bool MakeTestDhParameters(const std::string& group, const std::string& path) {
    // "bits:1024" becomes "dh_paramgen_prime_len:1024", which generates a new prime of that size;
    // a name such as "ffdhe2048" becomes "group:ffdhe2048" and picks a standard group.
    const std::string option = group.rfind("bits:", 0) == 0
                                   ? "dh_paramgen_prime_len:" + group.substr(5)
                                   : "group:" + group;
    return Openssl({"genpkey", "-genparam", "-algorithm", "DH", "-pkeyopt", option, "-out", path});
}

bool MakeTestServerFiles(const std::string& folder, const std::string& key_password,
                         TestServerFiles& files) {
    files.ca = MakeTestCa(folder, "ca");
    // After a failed CA its paths are empty, so signing fails too and the empty leaf path covers
    // both cases below.
    files.leaf = MakeTestLeaf(folder, "leaf", files.ca, "DNS:localhost,IP:127.0.0.1");
    files.encrypted_key = folder + "/leaf-encrypted.key";
    files.dh = folder + "/dh.pem";
    // The first failure skips the remaining steps. The paths in files are set even then, so the
    // result must be checked before they are used.
    return !files.leaf.cert.empty() &&
           EncryptTestKey(files.leaf.key, key_password, files.encrypted_key) &&
           MakeTestDhParameters("ffdhe2048", files.dh);
}
