// The credentials of the mutual-TLS mode: a fresh self-signed server
// certificate made at every start, and the pool of client certificates the
// host gave us to trust.
//
// All functions are thread-safe (they share no state).
#ifndef QUARNIX_HOST_SERVING_SERVER_CERT_H_
#define QUARNIX_HOST_SERVING_SERVER_CERT_H_

#include <string>
#include <string_view>

#include "base/result.h"

namespace quarnix {

// The organisation written into the subject of our server certificate.
inline constexpr std::string_view kServerCertOrganization = "Quarnix Plugin";

struct ServerCertificate {
  std::string cert_der;  // the certificate as DER bytes
  std::string cert_pem;  // the same certificate as PEM text
  std::string key_pem;   // the private key (PKCS#8 PEM); never leaves the process
};

// Makes an ECDSA P-521 key and a self-signed certificate for it: random
// 128-bit serial, subject O=<kServerCertOrganization> CN=localhost, SAN DNS
// localhost, valid from 30 s ago for 262,980 hours, CA, key usages digital
// signature, key encipherment, key agreement and certificate signing,
// extended key usages client and server authentication.
// Fails with "failed to generate server certificate"-level causes when the
// TLS library fails.
Result<ServerCertificate> MakeServerCertificate();

// Reads the PEM pair of `cert` back and checks that the key belongs to the
// certificate, as the TLS layer will need it.
Error CheckKeyPair(const ServerCertificate& cert);

// The certificates of every PEM "CERTIFICATE" block in `pem` that parses,
// re-encoded as PEM text; blocks of other kinds and broken ones are skipped.
// `count` receives the number of certificates taken.
std::string CertificatePool(std::string_view pem, int* count);

// Standard base64 without "=" padding.
std::string Base64NoPadding(std::string_view bytes);

}  // namespace quarnix

#endif  // QUARNIX_HOST_SERVING_SERVER_CERT_H_
