// The system's trusted root certificates for verifying the search service.
//
// Loaded once per process, the way the platform's TLS stack finds them:
//   - the file named by SSL_CERT_FILE, or else the first readable of the
//     usual bundle files (/etc/ssl/certs/ca-certificates.crt, ...);
//   - every file in each directory of SSL_CERT_DIR (colon-separated), or else
//     in /etc/ssl/certs and /etc/pki/tls/certs; symbolic links that point
//     into the same directory (the hash links) are skipped as duplicates.
// Every PEM block of type CERTIFICATE that parses is trusted; other blocks and
// unreadable files are skipped. Unlike OpenSSL's own directory lookup, the
// files need no hash names.
//
// Thread-safety: all functions may be called from any thread.
#ifndef QUARNIX_PKG_PLUGIN_CLIENT_TRUST_STORE_H_
#define QUARNIX_PKG_PLUGIN_CLIENT_TRUST_STORE_H_

#include <openssl/ssl.h>

#include <cstddef>

namespace quarnix {

// Makes `ctx` verify peers against the process's roots (the store is shared,
// reference-counted by OpenSSL).
void UseSystemRoots(SSL_CTX* ctx);

// How many certificates the process's roots hold.
size_t SystemRootCount();

// Reloads the roots from the current environment, so that a test can point
// SSL_CERT_FILE at its own authority after the first use.
void ReloadSystemRootsForTesting();

}  // namespace quarnix

#endif  // QUARNIX_PKG_PLUGIN_CLIENT_TRUST_STORE_H_
