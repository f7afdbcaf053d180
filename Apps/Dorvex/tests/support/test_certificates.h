// Certificates made at test time with the openssl command: a CA, and leaf
// certificates signed by it for the names a test needs.
#pragma once

#include <string>

struct TestCertificate {
    std::string cert; // PEM certificate file
    std::string key;  // PEM private key file (not encrypted)
};

// Makes a self-signed CA named name in folder (name.pem, name.key). An empty
// certificate path when openssl failed (the test is then failed).
TestCertificate MakeTestCa(const std::string& folder, const std::string& name);

// Makes a leaf certificate for the subject alternative names (for example
// "DNS:localhost,IP:127.0.0.1"), signed by ca, in folder (name.pem, name.key).
TestCertificate MakeTestLeaf(const std::string& folder, const std::string& name,
                             const TestCertificate& ca, const std::string& names);

// Writes the key encrypted (AES-256) under password to path; false when
// openssl failed (the test is then failed).
bool EncryptTestKey(const std::string& key, const std::string& password, const std::string& path);

// Writes Diffie-Hellman parameters to path: of a named group (for example
// "ffdhe2048", which takes no time) or, for a group "bits:N", freshly made
// ones of N bits.
bool MakeTestDhParameters(const std::string& group, const std::string& path);

// What a TLS server of the tests needs: a test CA, a leaf signed by it for
// localhost and 127.0.0.1, the leaf's key also encrypted under a password, and
// Diffie-Hellman parameters of the group ffdhe2048.
struct TestServerFiles {
    TestCertificate ca;
    TestCertificate leaf;
    std::string encrypted_key; // the leaf's key, encrypted
    std::string dh;
};

// Makes them in folder; false when openssl failed.
bool MakeTestServerFiles(const std::string& folder, const std::string& key_password,
                         TestServerFiles& files);
