// The test certificate authority, made once per test process in a
// temporary directory by tests/peers/make_test_ca.sh.
#pragma once

#include <string>

namespace kivotest {

struct TestCa {
    std::string dir;
    std::string caCert;                       // the trusted authority
    std::string serverCert, serverKey;        // localhost, 127.0.0.1, ::1, mail.test, API hosts
    std::string wrongNameCert, wrongNameKey;  // other.invalid
    std::string untrustedCert, untrustedKey;  // localhost from an untrusted authority

    // Makes the authority on first use and points OpenSSL's SSL_CERT_FILE
    // at it, so the library's default trust locations trust it.
    static const TestCa &Get();
};

}  // namespace kivotest
