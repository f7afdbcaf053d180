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
