// Certificates made at test time: a certificate authority and a server
// identity signed by it, so TLS tests need no files from the machine.
//
// Thread-safety: Make is thread-safe. TrustAuthority changes process-wide
// state (SSL_CERT_FILE and the loaded roots) and must not be used by tests
// running concurrently in one process.
#ifndef QUARNIX_PKG_PLUGIN_CLIENT_TESTING_TEST_CERTIFICATES_H_
#define QUARNIX_PKG_PLUGIN_CLIENT_TESTING_TEST_CERTIFICATES_H_

#include <optional>
#include <string>
#include <vector>

namespace quarnix {

struct TlsIdentity {
  std::string ca_pem;    // the authority's certificate
  std::string cert_pem;  // the server's certificate, signed by the authority
  std::string key_pem;   // the server's private key

  // An authority and a server certificate (ECDSA P-256, valid for a day)
  // naming `dnsNames` and the IP addresses `ips` as subject alternative names.
  static TlsIdentity Make(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips);
};

// While alive, the process trusts exactly `identity`'s authority: its
// certificate is written to a temporary file that SSL_CERT_FILE names,
// SSL_CERT_DIR points at an empty directory, and the roots are reloaded.
// The previous environment and roots come back when it ends.
class TrustAuthority {
 public:
  explicit TrustAuthority(const TlsIdentity& identity);
  ~TrustAuthority();
  TrustAuthority(const TrustAuthority&) = delete;
  TrustAuthority& operator=(const TrustAuthority&) = delete;

 private:
  std::string dir_;
  std::optional<std::string> old_file_;
  std::optional<std::string> old_dir_;
};

}  // namespace quarnix

#endif  // QUARNIX_PKG_PLUGIN_CLIENT_TESTING_TEST_CERTIFICATES_H_
