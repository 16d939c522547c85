/*
 * Makes short-lived TLS certificates for tests and makes the process trust them. TlsIdentity::Make
 * creates an authority and a server certificate signed by it, and returns them as PEM text
 * together with the server key. TrustAuthority writes the authority to a temporary directory and
 * points the OpenSSL environment variables there, then restores them when destroyed. Both changes
 * are followed by a reload of the roots.
 */
#include "pkg/plugin/client/testing/test_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "pkg/plugin/client/trust_store.h"

namespace quarnix {

namespace {

std::string PemOf(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO, so they are copied out before it is freed.
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

std::string PemOf(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher is given, so the key is written unencrypted.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

// The certificate needs its public key by now, since the "hash" value for the subject key
// identifier is computed from it. A self-signed certificate is passed as its own issuer.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* NewCertificate(EVP_PKEY* key, const char* common_name, long serial) {
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour ago, which tolerates a slightly different clock, until 24 hours from now.
  // The issuer and signature are left to the caller.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  return cert;
}

}  // namespace

TlsIdentity TlsIdentity::Make(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips) {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  X509* ca = NewCertificate(ca_key, "quarnix test authority", 1);
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  AddExtension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExtension(ca, ca, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers the names and extensions set above.
  X509_sign(ca, ca_key, EVP_sha256());

  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = NewCertificate(key, dns_names.empty() ? "server" : dns_names[0].c_str(), 2);
  X509_set_issuer_name(cert, X509_get_subject_name(ca));
  std::string san;
  for (const std::string& dns : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + dns;
  for (const std::string& ip : ips) san += (san.empty() ? "IP:" : ",IP:") + ip;
  AddExtension(cert, ca, NID_basic_constraints, "CA:FALSE");
  AddExtension(cert, ca, NID_ext_key_usage, "serverAuth");
  if (!san.empty()) AddExtension(cert, ca, NID_subject_alt_name, san);
  X509_sign(cert, ca_key, EVP_sha256());

  TlsIdentity identity;
  identity.ca_pem = PemOf(ca);
  identity.cert_pem = PemOf(cert);
  identity.key_pem = PemOf(key);
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  return identity;
}

// The environment belongs to the whole process, so objects whose lifetimes overlap must be
// destroyed in reverse order to bring back the first values.
TrustAuthority::TrustAuthority(const TlsIdentity& identity) {
  char pattern[] = "/tmp/quarnix-ca-XXXXXX";
  dir_ = mkdtemp(pattern);
  std::filesystem::create_directory(dir_ + "/empty");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // reload.
  std::ofstream(dir_ + "/ca.pem") << identity.ca_pem;
  if (const char* f = std::getenv("SSL_CERT_FILE")) old_file_ = f;
  if (const char* d = std::getenv("SSL_CERT_DIR")) old_dir_ = d;
  setenv("SSL_CERT_FILE", (dir_ + "/ca.pem").c_str(), 1);
  setenv("SSL_CERT_DIR", (dir_ + "/empty").c_str(), 1);
  ReloadSystemRootsForTesting();
}

TrustAuthority::~TrustAuthority() {
  // A variable that was not set before is removed rather than left as an empty string.
  if (old_file_)
    setenv("SSL_CERT_FILE", old_file_->c_str(), 1);
  else
    unsetenv("SSL_CERT_FILE");
  if (old_dir_)
    setenv("SSL_CERT_DIR", old_dir_->c_str(), 1);
  else
    unsetenv("SSL_CERT_DIR");
  ReloadSystemRootsForTesting();
  std::error_code ignored;
  // With the error code, a failed removal is reported there instead of thrown from the destructor.
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace quarnix
