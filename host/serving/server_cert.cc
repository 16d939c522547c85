/*
 * Makes the TLS credentials for one run of the process with OpenSSL and converts them to the forms
 * their users need. A new key and a certificate signed with that same key are built in memory and
 * handed out as DER and PEM; the PEM pair can then be read back to prove that it parses and
 * matches. Separately, PEM text from outside is reduced to its usable certificates, and bytes are
 * turned into unpadded base64. Keys, certificates and BIOs sit in owning pointers, so an early
 * error return releases them.
 */
#include "host/serving/server_cert.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>
#include <memory>

#include "base/strings.h"

namespace quarnix {
namespace {

template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// The TLS library's last error as text, with `what` in front.
Error SslError(std::string_view what) {
  // ERR_get_error takes the oldest entry of this thread's queue, which is the first failure. The
  // rest is cleared so that it cannot be reported for a later, unrelated call.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error::New(std::string(what));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error::New(StrCat(what, ": ", buf));
}

std::string BioText(BIO* bio) {
  // The buffer stays the property of the BIO, so the text is copied out before the BIO is freed.
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

Error AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject because it signs itself. The "hash" key identifier
  // is computed from the subject's public key, so the key must be set before extensions are added.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return SslError(StrCat("certificate extension ", OBJ_nid2sn(nid)));
  // X509_add_ext stores a copy, at the end of the list for -1, so ext is freed here whether or not
  // the call succeeded.
  const int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return SslError(StrCat("certificate extension ", OBJ_nid2sn(nid)));
  return Error();
}

}  // namespace

Result<ServerCertificate> MakeServerCertificate() {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521"));
  if (!key) return SslError("generate ECDSA P-521 key");

  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return SslError("new certificate");

  // A serial number from [0, 2^128).
  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) return SslError("random serial number");
  BnPtr serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return SslError("serial number");
  }

  // The name is edited in place inside the certificate, which owns it, and then copied to the
  // issuer, so that both are equal as self-signing requires.
  X509_NAME* name = X509_get_subject_name(cert.get());
  const std::string org(kServerCertOrganization);
  if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(org.c_str()), -1, -1,
                                 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1) {
    return SslError("certificate subject");
  }

  // Valid from 30 seconds ago for 262,980 hours (10957 days and 12 hours).
  const time_t now = std::time(nullptr);
  // Both ends are offsets from one clock reading, so the whole span is 262,980 hours and 30
  // seconds.
  if (ASN1_TIME_adj(X509_getm_notBefore(cert.get()), now, 0, -30) == nullptr ||
      ASN1_TIME_adj(X509_getm_notAfter(cert.get()), now, 10957, 12 * 3600) == nullptr) {
    return SslError("certificate validity");
  }
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return SslError("certificate public key");

  for (const auto& [nid, value] : {
           std::pair{NID_basic_constraints, "critical,CA:TRUE"},
           std::pair{NID_key_usage, "critical,digitalSignature,keyEncipherment,keyAgreement,keyCertSign"},
           std::pair{NID_ext_key_usage, "clientAuth,serverAuth"},
           std::pair{NID_subject_key_identifier, "hash"},
           std::pair{NID_subject_alt_name, "DNS:localhost"},
       }) {
    if (Error e = AddExtension(cert.get(), nid, value)) return e;
  }
  // Signing comes last because the signature covers every field set above. X509_sign returns the
  // signature's size, so 0 means failure.
  if (X509_sign(cert.get(), key.get(), EVP_sha512()) == 0) return SslError("sign certificate");

  ServerCertificate out;
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself, which is why OPENSSL_free releases it
  // after the copy.
  const int der_len = i2d_X509(cert.get(), &der);
  if (der_len <= 0) return SslError("encode certificate");
  out.cert_der.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(der_len));
  OPENSSL_free(der);

  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  // A null cipher writes the key unencrypted, so it can be read back without a passphrase.
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return SslError("encode certificate and key");
  }
  out.cert_pem = BioText(cert_bio.get());
  out.key_pem = BioText(key_bio.get());
  return out;
}

Error CheckKeyPair(const ServerCertificate& cert) {
  BioPtr cert_bio(BIO_new_mem_buf(cert.cert_pem.data(), static_cast<int>(cert.cert_pem.size())));
  BioPtr key_bio(BIO_new_mem_buf(cert.key_pem.data(), static_cast<int>(cert.key_pem.size())));
  if (!cert_bio || !key_bio) return SslError("read key pair");
  X509Ptr x(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  if (!x) return SslError("read certificate");
  PkeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!key) return SslError("read private key");
  if (X509_check_private_key(x.get(), key.get()) != 1) {
    return SslError("private key does not match public key");
  }
  return Error();
}

std::string CertificatePool(std::string_view pem, int* count) {
  std::string pool;
  int taken = 0;
  BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  while (in) {
    char* block_name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(in.get(), &block_name, &header, &data, &len) != 1) break;
    // A block with PEM headers, such as an encrypted one, is passed over even when its name
    // matches.
    if (std::strcmp(block_name, "CERTIFICATE") == 0 && header[0] == '\0') {
      const unsigned char* p = data;
      // d2i_X509 moves the pointer it is given, so a copy is passed and data still points at the
      // start for OPENSSL_free.
      X509Ptr cert(d2i_X509(nullptr, &p, len));
      BioPtr out(BIO_new(BIO_s_mem()));
      if (cert && out && PEM_write_bio_X509(out.get(), cert.get()) == 1) {
        pool += BioText(out.get());
        ++taken;
      }
    }
    OPENSSL_free(block_name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();  // the end of the input reads as an error
  if (count != nullptr) *count = taken;
  return pool;
}

std::string Base64NoPadding(std::string_view bytes) {
  // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock writes.
  // Two bytes reserve 4 * 1 + 1 = 5; n is 4, and dropping one "=" leaves 3.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

}  // namespace quarnix
